// snmp_scale_probe.js: the scale benchmark's view of the agent, installed in place of the
// integration probe (tests/integration/agent_probe.js) through the setting developer.hook. The
// benchmark needs only each node's count of completed summaries, and a whole node view of
// 2,000 nodes (4 MB of JSON built in the engine's heap every few seconds) would weigh on the
// figures it measures. Writes {seq, time, nodes: {nodeID: {state: {summaries}}}, heap} to
// developer.probe.file every developer.probe.interval ms, whole or not at all.
var ScaleProbe = {
  file: String(mainCfg.get("developer.probe.file", "probe/nodes.json")),
  interval: Number(mainCfg.get("developer.probe.interval", 5000)),
  seq: 0,

  write: function () {
    var nodes = {};
    NodeManager.forEachNode(function (node) {
      nodes[node.nodeID] = {state: {summaries: (node.state && node.state.summaries) || 0}};
    });
    var failure = File.writeAtomic(ScaleProbe.file, JSON.stringify({seq: ++ScaleProbe.seq, time: Date.now(),
                                                                   nodes: nodes, heap: System.heapInfo()}));
    if (failure) error("ScaleProbe", "Unable to write the snapshot: {0}", failure);
  },

  loop: function () {
    for (;;) {
      try {
        ScaleProbe.write();
      } catch (e) {
        error("ScaleProbe", "{0}", dump(e));
      }
      System.sleep(ScaleProbe.interval);
    }
  }
};

if (!(ScaleProbe.interval > 0)) ScaleProbe.interval = 5000;
File.createPath(File.pathInfo(ScaleProbe.file).dir);
if (System.createThread("ScaleProbe.loop();") < 0) error("ScaleProbe", "Unable to start the probe thread");
