// add_node.js: the maintenance word -addNode: adds a network device by its address to the node
// table of the installation's database, with its driver class and its SNMP credentials as
// status objects, so that the agent supervises it from its next start (before discovery finds
// it by itself). Passwords come from the environment, never from the command line (which any
// user of the machine can read), and are stored encoded like every password status object.
//
//   rk2 -addNode <address> [-class rfc1628] [-community <name>]
//       [-user <name> -secLevel 0|1|2 [-authMethod MD5|SHA1] [-privMethod DES|AES]]
//   environment: RK2_SNMP_AUTH_PASSWORD, RK2_SNMP_PRIV_PASSWORD (SNMPv3 levels 1 and 2)
include("scripts/libs/db.js");
include("scripts/libs/codecs.js");

var AddNode = (function () {
  var NODE_CLASS = /^[A-Za-z0-9_]+$/;
  var ADDRESS = /^[A-Za-z0-9.\-:\[\]]+$/;  // a host name or an IPv4/IPv6 address
  // [option, status object] of the SNMPv3 settings given on the command line.
  var V3_OPTIONS = [
    ["-user", "System.Network.SNMP.UserName"],
    ["-secLevel", "System.Network.SNMP.SecurityLevel"],
    ["-authMethod", "System.Network.SNMP.AuthenticationMethod"],
    ["-privMethod", "System.Network.SNMP.PrivacyMethod"]
  ];
  // [environment variable, status object, needed from security level]
  var V3_SECRETS = [
    ["RK2_SNMP_AUTH_PASSWORD", "System.Network.SNMP.AuthenticationPassword", 1],
    ["RK2_SNMP_PRIV_PASSWORD", "System.Network.SNMP.PrivacyPassword", 2]
  ];

  function env(name) {
    var e = typeof envp == "object" && envp ? envp : {};
    return e[name] === undefined ? "" : String(e[name]);
  }

  // The status objects of the node, or a text saying what is wrong.
  function statusOf(arg) {
    var status = {}, enabled = [];
    var community = arg("-community");
    if (community) {
      enabled.push("SNMPv1");
      status["System.Network.SNMP.CommunityName"] = community;
    }
    if (arg("-user")) {
      var level = arg("-secLevel") || "0";
      if (!/^[012]$/.test(level)) return "-secLevel must be 0, 1 or 2";
      enabled.push("SNMPv3");
      for (var i = 0; i < V3_OPTIONS.length; i++)
        if (arg(V3_OPTIONS[i][0])) status[V3_OPTIONS[i][1]] = arg(V3_OPTIONS[i][0]);
      status["System.Network.SNMP.SecurityLevel"] = level;
      for (var j = 0; j < V3_SECRETS.length; j++) {
        if (Number(level) < V3_SECRETS[j][2]) continue;
        var secret = env(V3_SECRETS[j][0]);
        if (secret.length < 8) return V3_SECRETS[j][0] + " must hold the pass phrase (8 characters at least)";
        status[V3_SECRETS[j][1]] = secret;
      }
    }
    if (enabled.length == 0) return "give -community <name> (SNMPv1) or -user <name> (SNMPv3)";
    status["System.Protocol.Enabled"] = enabled.join(",");
    return status;
  }

  // Returns the exit status: 0 added, 1 refused or failed (the cause printed).
  function run() {
    var arg = function (name) { return System.getArgValue(name); };
    var address = arg("-addNode"), nodeClass = arg("-class") || "rfc1628";
    if (!ADDRESS.test(address)) return fail("-addNode: give the device's address");
    if (!NODE_CLASS.test(nodeClass)) return fail("-class: not a driver class: " + nodeClass);
    var status = statusOf(arg);
    if (typeof status == "string") return fail("-addNode: " + status);
    if (!DB.init()) return fail("-addNode: the database could not be opened");
    DB.insert("nodes", {nodeID: address, nodeClass: nodeClass});
    for (var object in status) {
      var value = PWD.isPasswordObject(object) ? PWD.encode(String(status[object])) : status[object];
      DB.insert("status", {nodeID: address, object: object, value: value});
    }
    if (!DB.close()) return fail("-addNode: the node could not be written");
    System.print(S("Node '{0}' of class {1} added ({2}); it is supervised from the agent's next start",
                   address, nodeClass, status["System.Protocol.Enabled"]));
    return 0;
  }

  function fail(text) {
    System.print(text);
    return 1;
  }

  return {run: run, statusOf: statusOf};
})();
