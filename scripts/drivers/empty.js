// empty.js: the driver of an address whose device is not identified yet. Its one task asks
// discovery, every 3 minutes while the node is in its reset state, to scan the node's address
// again with the credentials stored in the node, until discovery finds the real class and
// replaces the node (NodeManager.createNode with the new class). The frame of every driver:
// scripts/libs/driver_base.js.
include("scripts/libs/driver_base.js");

NodeManager.driverList["empty"] = (function () {
  var driver = {
    id: "empty",
    eventList: NodeManager.commonEventList({application: true}),
    taskList: [{actionName: "scan", delay: 60000, interval: 180000}],

    // Only while the device is unidentified.
    checker: function (task) {
      var node = task.args[0];
      return !node.state || node.state.reset === true;
    },

    init: function (node) {
      Driver.init(node, driver, {data: {hostName: String(node.nodeID).split("/")[0]}});
    },

    // The scan request of the node's address with its stored credentials (the global
    // discovery credentials fill in whatever the node lacks).
    scanRequest: function (node) {
      var s = function (object) {
        return NodeManager.getNodeStatus(node, object);
      };
      var authent = {};
      if (s("System.Login") !== null || s("System.Password") !== null)
        authent.xmlpdc = {username: s("System.Login"), password: s("System.Password")};
      if (s("System.Network.SNMP.CommunityName") !== null)
        authent.snmpv1 = {communityName: s("System.Network.SNMP.CommunityName")};
      var request = {type: "NODE", ip: node.data.hostName};
      for (var k in authent) {
        request.authent = authent;
        break;
      }
      return request;
    },

    scan: function (node) {
      Driver.setScan(driver.scanRequest(node));
    }
  };
  return driver;
})();
