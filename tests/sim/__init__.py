"""sim: the base of the device simulators (pty.py: pseudo-terminal pairs for serial devices;
scenario.py: devices as data, timed sequences and fault hooks). Tests import it as `sim` with
tests/ on sys.path."""
