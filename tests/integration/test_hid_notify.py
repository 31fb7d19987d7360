"""test_hid_notify.py: HID UPSs through the whole agent (tests/integration/hid_agent.py: live USB
devices of the simulated models, nodes made by the hid_seed.js hook): mains failure reaches the
node through the interrupt endpoint's Input report while the device's Feature reports still say
otherwise, and likewise through a SHUT notification on the serial bench; a device that flags
every field Non Volatile (sim_budget) is followed by polling; unplugging ends the reader by
itself, and the agent stops cleanly."""
import time

from hid_agent import AC, HidAgent
from sim.hid_ups import budget_ups, desktop_ups


class Frozen:
    """A model whose Feature reports, once `frozen`, keep the answers they gave before (the
    device's Input reports still follow its state); `inputs=False`: it sends no Input report."""

    def __init__(self, model, inputs=True):
        self.model, self.inputs, self.frozen, self.answers = model, inputs, False, {}

    def __getattr__(self, name):
        return getattr(self.model, name)

    def control(self, setup, data):
        answer = self.model.control(setup, data)
        if setup[0] == 0xA1 and setup[1] == 0x01 and setup[3] == 0x03:
            if self.frozen and setup[2] in self.answers:
                return self.answers[setup[2]]
            self.answers[setup[2]] = answer
        return answer

    def pop_input(self):
        return self.model.pop_input() if self.inputs else None


def test_mains_failure_by_interrupt_a_non_volatile_device_by_polling_and_a_clean_stop(tmp_path):
    desk, budget = Frozen(desktop_ups()), Frozen(budget_ups(), inputs=False)
    with HidAgent(tmp_path, [desk, budget]) as h:
        assert h.wait_status("SD650A0001", AC, 1, 90), h.inst.agent.output()[-4000:]
        assert h.wait_status("BP800", AC, 1, 30), h.inst.agent.output()[-4000:]
        # Only the interrupt endpoint can tell: the Feature reports stay as they were.
        desk.frozen = True
        t0 = time.time() * 1000
        desk.model.set(on_battery=True)
        assert h.event_date("SD650A0001", AC, 0, t0 - 1000, timeout=15) is not None, h.inst.agent.output()[-4000:]
        assert h.status("SD650A0001").get("UPS.PowerSummary.PresentStatus.Discharging") == 1
        # Every field of this device is Non Volatile and it sends no Input report: polling
        # follows it all the same.
        budget.model.set(on_battery=True)
        assert h.event_date("BP800", AC, 0, t0 - 1000, timeout=30) is not None, h.inst.agent.output()[-4000:]
        budget.model.set(on_battery=False)
        assert h.event_date("BP800", AC, 1, t0, timeout=30) is not None
        h.lives[0].unplug()
        assert h.inst.agent.find_line(r"Input report reader of 'SD650A0001' ended", 15), h.inst.agent.output()[-4000:]
        out = h.inst.stop(timeout=30)
        assert "did not end within" not in out


def test_mains_failure_by_shut_notification(tmp_path):
    from sim.serial_device import SerialDevice
    from sim.shut_ups import ShutUps
    ups = Frozen(desktop_ups())
    with SerialDevice(tmp_path, paced=True) as device:
        link = ShutUps(ups, max_speed=4)
        link.serve(device)
        with HidAgent(tmp_path, [], shut_ports=[device.port]) as h:
            assert h.wait_status("SD650A0001", AC, 1, 90), h.inst.agent.output()[-4000:]
            ups.frozen = True
            t0 = time.time() * 1000
            ups.model.set(on_battery=True)
            assert h.event_date("SD650A0001", AC, 0, t0 - 1000, timeout=15) is not None, h.inst.agent.output()[-4000:]
            assert link.notifications_acked, "the device had its notification acknowledged"
            out = h.inst.stop(timeout=30)
            assert "did not end within" not in out
