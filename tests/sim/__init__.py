"""sim: the device simulators and their base (pty.py: pseudo-terminal pairs for serial devices;
faults.py: fault hooks on the frames a simulator writes; serial_device.py: the serial bench).
Each simulator keeps its device state itself. Tests import it as `sim` with tests/ on sys.path
(tests/integration/conftest.py puts it there for the integration tests)."""
