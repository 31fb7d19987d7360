// agent_probe.js: the integration tests' view of the node manager. The harness installs it as
// probe/agent_probe.js and names it in the setting developer.hook, so that scripts/run.js
// includes it (developer mode only) once the managers have started. A script thread of its own
// writes a JSON snapshot of every node (status objects, System.Status, tags, event records,
// acquisition and communication state) to developer.probe.file every developer.probe.interval
// ms, whole or not at all (File.writeAtomic), without relying on any driver.
var AgentProbe = {
  file: String(mainCfg.get("developer.probe.file", "probe/nodes.json")),
  interval: Number(mainCfg.get("developer.probe.interval", 200)),
  seq: 0,

  // The plain members of a record (node.state may hold anything a driver put there).
  plain: function (record) {
    if (!record || typeof record != "object") return null;
    var out = {};
    for (var k in record) {
      var v = record[k], t = typeof v;
      if (v === null || t == "string" || t == "number" || t == "boolean") out[k] = v;
    }
    return out;
  },

  node: function (node) {
    var data = node.data || {}, tags = node.status["System.Tag"];
    return {
      nodeClass: node.nodeClass,
      driver: node.driver ? node.driver.id : null,
      status: node.status,
      level: node.status["System.Status"] === undefined ? null : node.status["System.Status"],
      tags: tags === undefined || tags === null || tags === "" ? [] : String(tags).split(","),
      event: node.event,
      state: AgentProbe.plain(node.state),
      comState: data.comState || null,
      lastError: data.lastError ? String(data.lastError.error) : null
    };
  },

  snapshot: function () {
    var NM = NodeManager, nodes = {}, count = 0;
    NM.forEachNode(function (node) {
      nodes[node.nodeID] = AgentProbe.node(node);
      count++;
    });
    return {seq: ++AgentProbe.seq, time: Date.now(), running: !!NM.running, stopped: !!NM.stopped, nodeCount: count,
            nodes: nodes, statusCount: NM.getNodeStatusCount(), eventList: NM.eventList,
            index: {name: Object.keys(NM.index.name), hn: Object.keys(NM.index.hn), ip: Object.keys(NM.index.ip)}};
  },

  write: function () {
    var failure;
    try {
      failure = File.writeAtomic(AgentProbe.file, JSON.stringify(AgentProbe.snapshot()));
    } catch (e) {
      failure = dump(e);
    }
    if (failure) error("AgentProbe", "Unable to write the snapshot: {0}", failure);
  },

  loop: function () {
    for (;;) {
      AgentProbe.write();
      System.sleep(AgentProbe.interval);
    }
  }
};

if (!(AgentProbe.interval > 0)) AgentProbe.interval = 200;
File.createPath(File.pathInfo(AgentProbe.file).dir);
if (System.createThread("AgentProbe.loop();") < 0) error("AgentProbe", "Unable to start the probe thread");
//#TRC:AgentProbe:Writing '{AgentProbe.file}' every {AgentProbe.interval} ms
