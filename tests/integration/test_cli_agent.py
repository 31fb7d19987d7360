"""test_cli_agent.py: the console agent (rk2 -start) from outside: first start in a fresh
installation directory, the stop sequence on each stop signal (its lines in order, exit status),
a stop step that fails, and configuration files that are broken or try to reach the
application's globals."""
import json
import re
import signal
import time

from harness import wait_for

STOP_LINES = [
    r"Ending program with message: '%s'",
    r"NodeManager has been stopped",
    r"Server '\w+' has been stopped",
    r"Running services have been stopped",
    r"Database has been closed",
    r"===> Application has been successfully stopped !",
]

CONSOLE_STARTED = r"\| Start +\| Application started \(console mode\)"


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


def test_first_start_creates_the_settings_and_stops_in_order_on_each_stop_signal(installation):
    root = installation.root
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        for f in root.glob("run_*.log"):
            f.unlink()
        agent = installation.start(ready=CONSOLE_STARTED)
        try:
            assert (root / "configs/config.js").read_text().startswith("cfg =")
            assert (root / "configs/debug.js").is_file()
            start = _traced_messages(agent.output(), "Start")
            assert start[0] == "Run Zelmar Powerkeep Agent v1.75 release 183", start
            assert re.fullmatch(r"Operating System: Linux/\S+", start[1]), start
            assert "Module 'XMLProxy' is disabled" in start, start
        finally:
            out = installation.stop(sig=sig)
        _assert_stop_sequence(_traced_messages(out, "Stop"), sig.name)
        # The same lines reach the trace file.
        traced = "".join(f.read_text(errors="replace") for f in sorted(root.glob("run_*.log")))
        _assert_stop_sequence(_traced_messages(traced, "Stop"), sig.name)


def test_without_debug_mode_nothing_is_traced_and_the_stop_still_exits_0(installation):
    agent = installation.start("-start", ready=None)
    try:
        wait_for(lambda: (installation.root / "configs/debug.js").exists() or not agent.alive(), "the debug settings")
        assert agent.alive(), agent.output()
        time.sleep(0.5)
    finally:
        rc = agent.stop()
    assert rc == 0
    assert agent.output() == ""
    assert not list(installation.root.glob("run_*.log"))


def test_a_failing_stop_step_still_runs_the_others_saves_the_settings_and_exits_1(installation):
    install_dir = installation.root
    installation.developer()
    (install_dir / "probe.js").write_text(
        'include("scripts/run.js");\n'
        'var NodeManager = {stop: function () { throw new Error("node manager stuck"); }};\n'
        'Servers.extra = {stop: function () { throw {reason: "port still busy"}; }};\n'
        'var DB = {closed: false, close: function () { DB.closed = true; File.put("db.closed", "yes"); }};\n'
        'mainCfg.set("sysInfo.contact", "changed before the stop");\n'
        'runStopHandler("SIGTERM");\n'
        'System.print("not reached");\n')
    r = installation.run("-debug", "-run", "probe.js")
    out = r.stdout.decode("latin-1")
    assert r.returncode == 1, out
    assert "not reached" not in out
    assert (install_dir / "db.closed").read_text() == "yes", "the database step still ran"
    assert "changed before the stop" in (install_dir / "configs/config.js").read_text(), "settings saved"
    stop = _traced_messages(out, "Stop")
    assert "NodeManager has been stopped" not in stop
    assert any("Error while stopping NodeManager" in m and "node manager stuck" in m for m in stop), stop
    # A thrown value that is no error is shown in its readable form.
    assert any("Error while stopping server extra" in m and "port still busy" in m for m in stop), stop
    assert "[object Object]" not in out, out
    assert stop[-2:] == ["Database has been closed", "===> Application has been stopped with errors !"], stop


def _start_with_config(installation, text):
    """Starts and stops the agent with configs/config.js holding `text`; its output."""
    installation.write("configs/config.js", text)
    installation.start(ready=CONSOLE_STARTED)
    return installation.stop()


def test_a_broken_configuration_runs_on_defaults_and_is_kept(installation):
    configs = installation.root / "configs"
    cases = [b"cfg = {modules: {XMLProxy: {enabled: true, option: true}}", b"cfg = 5;\n", b'cfg = "text";\n']
    for content in cases:
        for old in configs.glob("*"):
            old.unlink()
        out = _start_with_config(installation, content)
        start = _traced_messages(out, "Start")
        assert "Module 'XMLProxy' is disabled" in start, (content, start)
        assert re.search(r"ERROR : .*configs/config\.js", out), (content, out)
        kept = [f for f in configs.iterdir() if f.read_bytes() == content]
        assert kept, (content, [f.name for f in configs.iterdir()])


def test_a_configuration_with_a_byte_order_mark_is_read(installation):
    out = _start_with_config(installation, b"\xef\xbb\xbfcfg = {modules: {XMLProxy: {enabled: true, option: true}}};\n")
    assert "Module 'XMLProxy' is enabled" in _traced_messages(out, "Start"), out


def test_a_configuration_file_sees_none_of_the_application_globals(installation):
    probe = (b"cfg = (function () {\n"
             b"  try { System.product.fullName = 'hacked'; } catch (e) {}\n"
             b"  try { mainCfg.currentSettings = null; } catch (e) {}\n"
             b"  return {modules: {XMLProxy: {option: true, enabled: typeof System == 'undefined' &&\n"
             b"    typeof mainCfg == 'undefined' && typeof File == 'undefined' && typeof Debug == 'undefined'}}};\n"
             b"})();\n")
    out = _start_with_config(installation, probe)
    start = _traced_messages(out, "Start")
    assert "Module 'XMLProxy' is enabled" in start, out
    assert start[0] == "Run Zelmar Powerkeep Agent v1.75 release 183", start


def test_web_server_configuration_and_access_lists(installation):
    installation.developer()
    installation.config({"httpServers": {"http": {"port": 8079}, "https": {"port": 8443}},
                         "security": {"forceSecureInterface": False}})
    (installation.root / "probe.js").write_text(
        'include("scripts/run.js");\n'
        'System.print("config " + JSON.stringify({config: HttpServersConfig, servers: Servers,\n'
        '  service: [Service.serviceName, Service.serviceCode, Service.serviceFilePath, Service.runAsService]}));\n')
    r = installation.run("-run", "probe.js")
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


def test_the_developer_hook_is_included_after_the_managers_started_in_developer_mode_only(installation):
    root = installation.root
    installation.write("hooks/hook.js", 'File.put("hook.ran", typeof NodeManager + " " + !!DB.db);\n')
    installation.write("hooks/broken.js", "var = ;\n")
    (root / "hooks/dir.js").mkdir()
    cases = [
        # (developer mode, developer.hook, included, error logged with its cause)
        (True, "hooks/hook.js", True, None),
        (False, "hooks/hook.js", False, None),
        (True, "hooks/missing.js", False, "'hooks/missing.js': no such file"),
        (True, "hooks/dir.js", False, "'hooks/dir.js': not a file"),
        (True, "hooks/broken.js", False, "'hooks/broken.js': invalid variable declaration (line 1)"),
    ]
    for developer, hook, included, cause in cases:
        if developer:
            installation.developer()
        else:
            installation.debug()
        installation.config({"developer": {"hook": hook}})
        installation.start(ready=CONSOLE_STARTED)
        out = installation.stop()
        start = _traced_messages(out, "Start")
        assert ("Including developer hook '%s'" % hook in start) == developer, (hook, start)
        # Included once the start-up steps ran (the database is open, the managers are
        # handed to their threads) and before the start-up is reported over.
        if developer:
            assert start.index("Including developer hook '%s'" % hook) < start.index("Application started (console mode)")
        ran = root / "hook.ran"
        assert ran.exists() == included, (developer, hook)
        if included:
            assert ran.read_text() == "object true"
            ran.unlink()
        errors = [m for m in start if "Unable to include developer hook" in m]
        assert len(errors) == (cause is not None), (hook, errors)
        if cause:
            assert cause in errors[0], (cause, errors)


def test_a_second_agent_in_the_same_installation_says_another_runs_and_exits_1(installation):
    # One run first, so that the running agent has nothing left to add to its settings file
    # (defaults read for the first time, the first scan done) and any change is the second's.
    installation.stop(installation.start(ready=CONSOLE_STARTED))
    first = installation.start(ready=CONSOLE_STARTED)
    try:
        before = (installation.root / "configs/config.js").read_bytes()
        for args in (["-start", "-debug"], ["-service"], ["-start"]):
            r = installation.run(*args, timeout=30)
            out = (r.stdout + r.stderr).decode("latin-1")
            assert r.returncode == 1, (args, out)
            assert "Another agent is running in this installation directory (pid %d)" % first.proc.pid in out, (args, out)
            assert first.alive()
        assert (installation.root / "configs/config.js").read_bytes() == before
    finally:
        installation.stop(first)
    # The lock went with the first agent: the next start runs.
    installation.start(ready=CONSOLE_STARTED)
    installation.stop()


EVENT_PART = """
var EventManager = {
  init: function (services) {
    var got = [];
    for (var k in services) got.push(k + (services[k] ? "" : ":missing"));
    File.put("event_services.txt", got.sort().join(","));
  },
  fireEvent: function () {}
};
"""


def test_each_part_is_given_the_services_it_declared_and_a_wrong_part_stops_the_start(installation):
    # A part not written yet in the product (the event manager) is taken from disk when present:
    # its init receives exactly the services its row declares.
    installation.write("scripts/managers/event_manager.js", EVENT_PART)
    installation.start(ready=CONSOLE_STARTED)
    assert wait_for(lambda: installation.path("event_services.txt").exists(), "the event manager started", 30)
    assert installation.path("event_services.txt").read_text() == "config,nodes"
    installation.stop()
    # A file that does not define the object its row names stops the start with the row named.
    installation.write("scripts/managers/powerlink_manager.js", "// nothing here\n")
    r = installation.run("-start", "-debug", timeout=60)
    out = r.stdout.decode("utf-8", "replace")
    assert r.returncode != 0, out
    assert ("Parts of the agent wrongly declared: scripts/managers/powerlink_manager.js: no object "
            "'PowerLinkManager'") in out, out
