"""test_thread_signals.py: stop signals arriving while many script threads run. The stress
script (tests/script/test_stress.js) runs under a stream of SIGTERM and SIGINT sent from here,
and a System.control that blocks is delivered while the main thread is suspended in a native."""
import os
import re
import shutil
import signal
import time

from harness import Running


SOURCE_DIR = os.environ.get("RK2_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def test_stress_script_under_a_stream_of_stop_signals(script_host):
    shutil.copy2(os.path.join(SOURCE_DIR, "tests/script/test_stress.js"), script_host / "stress.js")
    run = Running(script_host, ["stress.js"], env=dict(os.environ, RK2_STRESS_SIGNALS="1"))
    try:
        run.wait_line(r"^stress: ready pid=\d+", 60)
        sent = {signal.SIGTERM: 0, signal.SIGINT: 0}
        n = 0
        while run.proc.poll() is None and not any("stress: control calls" in l for l in run.lines):
            sig = signal.SIGTERM if n % 2 == 0 else signal.SIGINT
            if run.signal(sig):
                sent[sig] += 1
            n += 1
            time.sleep(0.03)
        rc = run.finish(120)
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
    out = run.output()
    assert rc == 0, out
    assert "1 passed, 0 failed" in out, out
    m = run.wait_line(r"^stress: control calls SIGTERM=(\d+) SIGINT=(\d+)", 1)
    term, sigint = int(m.group(1)), int(m.group(2))
    # Signals of one kind that arrive before the previous one is handled merge into one.
    assert 1 <= term <= sent[signal.SIGTERM], (term, sent, out)
    assert 1 <= sigint <= sent[signal.SIGINT], (sigint, sent, out)


BLOCKING_CONTROL = r"""
var calls = 0;
System.control = function (msg) { System.sleep(3); calls++; };
System.openConsole();
System.print("ready");
for (var i = 0; i < 300; i++) {
  var a = [];
  for (var j = 0; j < 50; j++) a.push({j: j});
  System.sleep(5);
}
System.print("calls=" + calls);
"""


def test_a_blocking_stop_handler_while_the_main_thread_sleeps(script_host):
    (script_host / "blocking.js").write_text(BLOCKING_CONTROL)
    run = Running(script_host, ["blocking.js"])
    try:
        run.wait_line(r"^ready$", 30)
        for _ in range(20):
            run.signal(signal.SIGTERM)
            time.sleep(0.05)
        rc = run.finish(60)
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
    out = run.output()
    assert rc == 0, out
    assert re.search(r"^calls=[1-9]", out, re.M), out
