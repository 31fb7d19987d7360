// test_settings_defaults.js: the main configuration's defaults (scripts/configs/default_cfg.js)
// hold exactly the documented key tree and values, load apart from the application's globals,
// and leave out the keys whose defaults are given by the code that reads them.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");

var SD = {file: "scripts/configs/default_cfg.js"};

// Every leaf of the default tree: path -> value (arrays and empty objects are leaves).
SD.leaves = {
  "httpServers.http.port": 4679,
  "httpServers.https.port": 4680,
  "httpServers.https.sslMethod": "TLSv1.2/SERVER",
  "httpServers.https.sslCiphers": "HIGH:!aNULL:!eNULL:!3DES:!SHA",
  "snmp.defaultCommunityName": "public",
  "snmp.requestPort": 161,
  "snmp.trapPort": 162,
  "snmp.timeout": 10000,
  "snmp.discoveryV1": true,
  "snmp.discoveryV3": false,
  "unmp.enabled": true,
  "unmp.shutdown": true,
  "mdns.enabled": true,
  "mdns.port": 5353,
  "mdns.ip": "224.0.0.251",
  "xmlPDC.tcpMode": true,
  "xmlPDC.udpMode": true,
  "xmlPDC.discovery": true,
  "xmlPDC.username": "admin",
  "xmlPDC.password": "qrzvt",
  "xmlProxy.port": 5001,
  "xmlProxy.maxConnection": 250,
  "xmlProxy.authentication": "hmac-sha-1",
  "xmlProxy.tcpMode": true,
  "xmlProxy.udpMode": true,
  "smtp.port": 25,
  "smtp.startTLSPort": 587,
  "nut.discovery": true,
  "mqtt.enabled": true,
  "mqtt.discovery": true,
  "mqtt.username": "",
  "mqtt.password": "",
  "mqtt.restMode": "tcp",
  "mqtt.restPort": 80,
  "mqtt.restSSLMode": "ssl",
  "mqtt.restSSLPort": 443,
  "mqtt.restURI": "/zlm/v1/comm",
  "mqtt.mqttPort": 8883,
  "mqtt.tls.capath": "configs/tls/",
  "mqtt.tls.certfile": "configs/tls/client.pem",
  "mqtt.tls.keyfile": "configs/tls/client.key",
  "mqtt.tls.tls_version": "tlsv1.2",
  "mqtt.tls.cert_reqs": 1,
  "mqtt.tls.check_hostname": 0,
  "acquisition.initDispatch": 100,
  "acquisition.pollingRate": 60000,
  "localization": {},
  "sysInfo.contact": "",
  "sysInfo.location": "",
  "shutdownSettings.powerSource": "",
  "shutdownSettings.loadSegment": 1,
  "shutdownSettings.shutdownDuration": 120,
  "shutdownSettings.shutdownTimer": -1,
  "shutdownSettings.shutdownDelay": 0,
  "shutdownSettings.shutoffControl": 1,
  "shutdownSettings.shutdownType": "hibernate",
  "shutdownSettings.shutdownScript": "",
  "shutdownSettings.shutdownCriteria": ["#ShutdownReached"],
  "autoUpdate.checkInterval": 604800000,
  "autoUpdate.lastUpdate": 0,
  "autoUpdate.nextCheckUpdate": 0,
  "autoUpdate.updateLocation.host": "upgrade.zelmar.example",
  "autoUpdate.updateLocation.port": 80,
  "autoUpdate.updateLocation.path": "upgrade",
  "autoUpdate.notifyUpdate": false,
  "logExportLimit": 20000,
  "logManager.purge.alarms.maxTime": 2419200000,
  "logManager.purge.alarms.maxCount": 50000,
  "logManager.purge.measures.maxTime": 604800000,
  "logManager.purge.measures.maxCount": 200000,
  "logManager.purge.stats.maxTime": 2419200000,
  "logManager.purge.stats.maxCount": 20000,
  "logManager.purge.system.maxTime": 2419200000,
  "logManager.purge.system.maxCount": 50000,
  "logManager.purge.default.maxTime": 2419200000,
  "logManager.purge.default.maxCount": 50000,
  "logManager.stats.nodeStats": 10,
  "scan.range": {},
  "scan.address.ip": "",
  "scan.address.password": "",
  "scan.firstScan": true,
  "scan.autoScan": false,
  "scan.udpScan": true,
  "scan.serialScan": true,
  "scan.usbScan": true,
  "scan.unmpScan": true,
  "scan.mqttScan": true,
  "scan.serialRange": "1-8",
  "scan.serialPorts": [],
  "scan.serialProtocols": "SHUT,XCP",
  "scan.usbDevices": [],
  "scan.usbWatchInterval": 2000,
  "xcp.authorizationCode": "CF69E8D5",
  "xcp.alarmPeriod": 500,
  "systray.soundAlarm": false,
  "systray.notificationIcon": true,
  "systray.notificationBox": true,
  "systray.forceBoxOnTop": false,
  "security.forceSecureInterface": true,
  "security.commandPathConstraint": "{appPath}/configs/actions",
  "security.passwordComplexity": "8/Aa0@"
};

// modules: name -> [enabled, option, admin, user, viewList, extra entries]
SD.modules = {
  LogManagement: [true, false, "show,acknowledge,export,purge", "show,export", "eventsList,eventsCalendar,eventsGraph"],
  ActionSettings: [true, false, "show,create,test", "show", "action"],
  Discovery: [true, false, "show,create,run,edit,remove", "show,run", "discovery"],
  NodeManager: [true, false, "show,create,edit,remove", "show", ""],
  UserList: [true, false, "show,edit,create", "", "userList"],
  Shutdown: [true, false, "show,edit,test", "show", "shutdown,powersource,powercomponents", {scriptMode: true}],
  Redundancy: [false, true, "show,edit", "show", "powercomponents"],
  SystemSettings: [true, false, "show,edit,update", "show", "system"],
  SystemLogs: [true, false, "show,edit,export,purge", "show,export", "sysLog"],
  PoweredApp: [false, false, "", "", ""],
  XMLProxy: [false, true, "show", "show", "notifiedApplications", {service: "scripts/libs/xml_proxy.js"}]
};

// actionList: field -> [action "0", action "1"]
SD.actions = {
  active: [false, true],
  name: ["/Config/Action/Email/DefaultActionName", "/Config/Action/Notification/DefaultActionName"],
  action: ["sendEmail", "sendNotification"],
  params: [{server: "smtp.example.com", login: "admin", password: "qrzvt", recipients: "admin@example.com",
            sender: "", subject: "/Config/Action/Email/DefaultSubject/PKA", message: "/Config/Action/Email/DefaultMessage",
            digest: "60000"}, {}],
  criticality: ["1234", "1234"],
  categories: [["#alarmEvents"], ["#alarmEvents", "#shutdownEvents"]],
  views: [["views"], ["views"]],
  actionID: ["0", "1"]
};

// Keys whose defaults are given where they are read: never in the defaults file.
SD.absent = ["acquisition.comLostGracePeriod", "autoUpdate.lastCheck", "firstLogin", "initRedundancy",
             "localization.country", "localization.langCode", "localization.language", "localization.shortDate",
             "localization.time", "localization.temperatureUnit", "localization.widthFactor", "logManager.purge.date",
             "modules.MetaDriver", "modules.ScheduledShutdown", "mqtt.clientUUID", "protectionMode",
             "scan.address.authent", "scan.nodeClasses", "scan.serialAutoSpeed", "scan.serialSpeedMax",
             "schedule", "security.sessionTimeout", "shutdownSettings.certificate",
             "shutdownSettings.powerSourcesArray", "simulator", "snmp.authMethod", "snmp.authPassword",
             "snmp.communityName", "snmp.privMethod", "snmp.privPassword", "snmp.securityLevel", "snmp.username",
             "sysInfo.version"];

// path -> value for every leaf of `tree` (modules and actionList are checked by their tables).
function sdLeaves(tree, prefix, out) {
  for (var name in tree) {
    var path = prefix ? prefix + "." + name : name;
    if (path == "modules" || path == "actionList") continue;
    var v = tree[name];
    var isTree = Object.prototype.toString.call(v) == "[object Object]" && Object.keys(v).length > 0;
    if (isTree) sdLeaves(v, path, out);
    else out[path] = v;
  }
  return out;
}

function sdLoad() {
  var value = loadUserFile(SD.file);
  assertTrue(value && typeof value == "object", "the defaults file loads apart from the application");
  return value;
}

test("the defaults hold exactly the documented leaves", function () {
  var leaves = sdLeaves(sdLoad(), "", {});
  for (var path in SD.leaves) {
    assertTrue(Object.prototype.hasOwnProperty.call(leaves, path), "missing " + path);
    assertEqual(leaves[path], SD.leaves[path], path);
  }
  for (var found in leaves)
    assertTrue(Object.prototype.hasOwnProperty.call(SD.leaves, found), "unexpected key " + found);
});

test("the modules table", function () {
  var modules = sdLoad().modules;
  assertEqual(Object.keys(modules), Object.keys(SD.modules), "the modules in order");
  for (var name in SD.modules) {
    var row = SD.modules[name];
    var expected = {enabled: row[0], option: row[1], admin: row[2], user: row[3], viewList: row[4]};
    for (var extra in row[5] || {}) expected[extra] = row[5][extra];
    assertEqual(modules[name], expected, name);
  }
});

test("the two default actions", function () {
  var actions = sdLoad().actionList;
  assertEqual(Object.keys(actions), ["0", "1"]);
  for (var i = 0; i < 2; i++) {
    var expected = {};
    for (var field in SD.actions) expected[field] = SD.actions[field][i];
    assertEqual(actions[String(i)], expected, "action " + i);
  }
});

test("keys whose defaults come from their readers are not in the defaults file", function () {
  var defaults = sdLoad();
  for (var i = 0; i < SD.absent.length; i++)
    assertEqual(Settings.lookup(defaults, Settings.getPathItems(SD.absent[i])), undefined, SD.absent[i]);
});

test("the main configuration over these defaults: every documented path reads its default", function () {
  var dir = tempDir() + "/main";
  var s = new Settings(dir + "/configs/config.js", SD.file);
  for (var path in SD.leaves) assertEqual(s.get(path), SD.leaves[path], path);
  assertEqual(s.get("modules.Shutdown.scriptMode"), true);
  assertEqual(s.get("actionList.0.params.server"), "smtp.example.com");
  assertEqual(s.get("logManager.purge.alarms.maxTime"), 28 * 86400000, "28 days");
  assertEqual(s.get("autoUpdate.checkInterval"), 7 * 86400000, "one week");
  assertEqual(s.get("acquisition.comLostGracePeriod", 180), 180, "a reader's own default");
  assertFalse(File.status(dir + "/configs/config.js.tmp"));
});
