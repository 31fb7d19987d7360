"""test_cli_agent.py: the console agent (rk2 -start) from outside: first start in a fresh
installation directory, the stop sequence on each stop signal (its lines in order, exit status),
a stop step that fails, and configuration files that are broken or try to reach the
application's globals."""
import json
import re
import signal
import subprocess
import time

from conftest import Running

STOP_LINES = [
    r"Ending program with message: '%s'",
    r"NodeManager has been stopped",
    r"Server '\w+' has been stopped",
    r"Running services have been stopped",
    r"Database has been closed",
    r"===> Application has been successfully stopped !",
]

DEVELOPER_CODE = 52764819


def _traced_messages(text, module):
    """The messages of the trace lines of `module` ("date | module | message")."""
    out = []
    for line in text.splitlines():
        parts = [p.strip() for p in line.split("|", 2)]
        if len(parts) == 3 and parts[1] == module:
            out.append(parts[2])
    return out


def _assert_stop_sequence(messages, signame):
    patterns = [STOP_LINES[0] % signame] + STOP_LINES[1:]
    stop = [m for m in messages if any(re.fullmatch(p, m) for p in patterns)]
    kinds = []
    for m in stop:
        k = next(i for i, p in enumerate(patterns) if re.fullmatch(p, m))
        if not kinds or kinds[-1] != k:
            kinds.append(k)
    assert kinds == list(range(len(patterns))), "stop lines out of order:\n" + "\n".join(messages)
    assert stop[-1] == "===> Application has been successfully stopped !"


def _start(install_dir, words=("-debug",)):
    agent = Running(install_dir, ["-start"] + list(words))
    agent.wait_line(r"\| Start +\| Application started \(console mode\)")
    return agent


def test_first_start_creates_the_settings_and_stops_in_order_on_each_stop_signal(install_dir):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        for f in install_dir.glob("run_*.log"):
            f.unlink()
        agent = _start(install_dir)
        try:
            assert (install_dir / "configs/config.js").read_text().startswith("cfg =")
            assert (install_dir / "configs/debug.js").is_file()
            start = _traced_messages(agent.output(), "Start")
            assert start[0] == "Run Zelmar Powerkeep Agent v1.75 release 183", start
            assert re.fullmatch(r"Operating System: Linux/\S+", start[1]), start
            assert "Module 'XMLProxy' is disabled" in start, start
            agent.proc.send_signal(sig)
            rc = agent.finish()
        finally:
            if agent.proc.poll() is None:
                agent.proc.kill()
        assert rc == 0, agent.output()
        _assert_stop_sequence(_traced_messages(agent.output(), "Stop"), sig.name)
        # The same lines reach the trace file.
        traced = "".join(f.read_text(errors="replace") for f in sorted(install_dir.glob("run_*.log")))
        _assert_stop_sequence(_traced_messages(traced, "Stop"), sig.name)


def test_without_debug_mode_nothing_is_traced_and_the_stop_still_exits_0(install_dir):
    agent = Running(install_dir, ["-start"])
    try:
        deadline = time.monotonic() + 30
        while not (install_dir / "configs/debug.js").exists():
            assert time.monotonic() < deadline and agent.proc.poll() is None, agent.output()
            time.sleep(0.05)
        time.sleep(0.5)
        agent.proc.send_signal(signal.SIGTERM)
        rc = agent.finish()
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
    assert rc == 0
    assert agent.output() == ""
    assert not list(install_dir.glob("run_*.log"))


def test_a_failing_stop_step_still_runs_the_others_saves_the_settings_and_exits_1(install_dir):
    (install_dir / "configs").mkdir()
    (install_dir / "configs/debug.js").write_text("debug = %s;\n" % json.dumps({"developer": DEVELOPER_CODE}))
    (install_dir / "probe.js").write_text(
        'include("scripts/run.js");\n'
        'var NodeManager = {stop: function () { throw new Error("node manager stuck"); }};\n'
        'var DB = {closed: false, close: function () { DB.closed = true; File.put("db.closed", "yes"); }};\n'
        'mainCfg.set("sysInfo.contact", "changed before the stop");\n'
        'runStopHandler("SIGTERM");\n'
        'System.print("not reached");\n')
    r = subprocess.run(["./rk2", "-debug", "-run", "probe.js"], cwd=install_dir, capture_output=True, timeout=60)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 1, out
    assert "not reached" not in out
    assert (install_dir / "db.closed").read_text() == "yes", "the database step still ran"
    assert "changed before the stop" in (install_dir / "configs/config.js").read_text(), "settings saved"
    stop = _traced_messages(out, "Stop")
    assert "NodeManager has been stopped" not in stop
    assert any("Error while stopping NodeManager" in m and "node manager stuck" in m for m in stop), stop
    assert stop[-2:] == ["Database has been closed", "===> Application has been stopped with errors !"], stop


def _start_with_config(install_dir, text):
    (install_dir / "configs").mkdir(exist_ok=True)
    (install_dir / "configs/config.js").write_bytes(text)
    agent = _start(install_dir)
    agent.proc.send_signal(signal.SIGTERM)
    rc = agent.finish()
    return rc, agent.output()


def test_a_broken_configuration_runs_on_defaults_and_is_kept(install_dir):
    cases = [b"cfg = {modules: {XMLProxy: {enabled: true, option: true}}", b"cfg = 5;\n", b'cfg = "text";\n']
    for content in cases:
        for old in (install_dir / "configs").glob("*"):
            old.unlink()
        rc, out = _start_with_config(install_dir, content)
        assert rc == 0, out
        start = _traced_messages(out, "Start")
        assert "Module 'XMLProxy' is disabled" in start, (content, start)
        assert re.search(r"ERROR : .*configs/config\.js", out), (content, out)
        kept = [f for f in (install_dir / "configs").iterdir() if f.read_bytes() == content]
        assert kept, (content, [f.name for f in (install_dir / "configs").iterdir()])


def test_a_configuration_with_a_byte_order_mark_is_read(install_dir):
    rc, out = _start_with_config(
        install_dir, b"\xef\xbb\xbfcfg = {modules: {XMLProxy: {enabled: true, option: true}}};\n")
    assert rc == 0, out
    assert "Module 'XMLProxy' is enabled" in _traced_messages(out, "Start"), out


def test_a_configuration_file_sees_none_of_the_application_globals(install_dir):
    probe = (b"cfg = (function () {\n"
             b"  try { System.product.fullName = 'hacked'; } catch (e) {}\n"
             b"  try { mainCfg.currentSettings = null; } catch (e) {}\n"
             b"  return {modules: {XMLProxy: {option: true, enabled: typeof System == 'undefined' &&\n"
             b"    typeof mainCfg == 'undefined' && typeof File == 'undefined' && typeof Debug == 'undefined'}}};\n"
             b"})();\n")
    rc, out = _start_with_config(install_dir, probe)
    assert rc == 0, out
    start = _traced_messages(out, "Start")
    assert "Module 'XMLProxy' is enabled" in start, out
    assert start[0] == "Run Zelmar Powerkeep Agent v1.75 release 183", start


def test_web_server_configuration_and_access_lists(install_dir):
    (install_dir / "configs").mkdir()
    (install_dir / "configs/debug.js").write_text("debug = %s;\n" % json.dumps({"developer": DEVELOPER_CODE}))
    (install_dir / "configs/config.js").write_text(
        'cfg = {httpServers: {http: {port: 8079}, https: {port: 8443}}, security: {forceSecureInterface: false}};\n')
    (install_dir / "probe.js").write_text(
        'include("scripts/run.js");\n'
        'System.print("config " + JSON.stringify({config: HttpServersConfig, servers: Servers,\n'
        '  service: [Service.serviceName, Service.serviceCode, Service.serviceFilePath, Service.runAsService]}));\n')
    r = subprocess.run(["./rk2", "-run", "probe.js"], cwd=install_dir, capture_output=True, timeout=60)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    got = json.loads(re.search(r"^config (.*)$", out, re.M).group(1))
    assert got["servers"] == {}
    assert got["service"] == ["Zelmar Powerkeep Agent", "Zelmar-PKA", "", False]
    http, https = got["config"]["http"], got["config"]["https"]
    assert {k: v for k, v in http.items() if k != "accessList"} == {
        "name": "HTTP-Server", "alias": "html", "defaultPage": "default.html", "mode": "tcp", "port": 8079}
    assert {k: v for k, v in https.items() if k != "accessList"} == {
        "name": "HTTPS-Server", "alias": "html", "defaultPage": "default.html", "mode": "ssl", "port": 8443,
        "sslMethod": "TLSv1.2/SERVER", "sslCiphers": "HIGH:!aNULL:!eNULL:!3DES:!SHA",
        "cert": "bin/cert.pem", "key": "bin/key.pem"}
    on_server = {"runOnServer": True}
    on_thread = {"runOnServer": True, "runThread": True}
    expected = {"/": {}, "/default.html": {}, "/product.xml": on_thread, "/server/events_srv.js": on_thread,
                "/server/system_srv.js": on_thread, "/tools/debug.js": on_thread}
    for name in ("action", "data", "discovery", "labels", "maps", "meta_driver", "shutdown", "system_init", "user",
                 "views"):
        expected["/server/%s_srv.js" % name] = on_server
    assert https["accessList"] == expected
    redirect = {"enabled": False, "forceSecureInterfaceOption": True, "mode": "ssl", "port": 8443}
    expected["/"] = {"redirect": redirect}
    expected["/default.html"] = {"redirect": redirect}
    assert http["accessList"] == expected
