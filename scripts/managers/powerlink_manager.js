// powerlink_manager.js: PowerLinkManager, the graph of which protected application (a node
// tagged APP) is fed by which outlet of which power source, kept in memory (powerLinks) and
// rebuilt by the node manager task "Compute Power Links" (the hook "powerLinks"). For each
// application it computes the shutdown state through ShutdownManager.computeShutdownState with
// the application's own configuration, and publishes the estimated time to shutdown on the
// application and the powered applications on each outlet of the power sources.
//
// Terms: a link identifier is a node identifier (an application) or "<nodeID>#<n>", outlet n
// (1-3) of a power source.
// Invariants:
//  1. For every pair of links a, b: b is in a.outputLinks exactly when a is in b.inputLinks
//     (setPowerLink keeps both directions in one step of script code that never blocks).
//  2. An application whose power source names no node gets no link and no estimated time.
//  3. Links of a deleted node (its identifier and its three outlets) are removed with it, and
//     no other link keeps them in its lists.
include("scripts/libs/utils.js");

var PowerLinkManager = (function () {
  var has = Object.prototype.hasOwnProperty;
  var OPPOSITE = {inputLinks: "outputLinks", outputLinks: "inputLinks"};

  var PL = {
    powerLinks: {},
    POWERED: "System.Outlet[{0}].PoweredApplications",
    // Nodes visited between two yields of the engine (bench/shutdown_check_bench.sh).
    YIELD_EVERY: 20
  };

  function linkOf(id) {
    var l = PL.powerLinks[id];
    if (!l) l = PL.powerLinks[id] = {inputLinks: [], outputLinks: []};
    return l;
  }

  // Creates or updates a link and keeps both directions consistent (invariant 1).
  PL.setPowerLink = function (linkID, linkData) {
    var link = linkOf(linkID);
    for (var k in linkData) if (has.call(linkData, k) && !has.call(OPPOSITE, k)) link[k] = linkData[k];
    for (var dir in OPPOSITE) {
      if (!linkData || !has.call(linkData, dir)) continue;
      var list = (linkData[dir] || []).slice(), opposite = OPPOSITE[dir];
      link[dir] = list;
      for (var i = 0; i < list.length; i++) {
        var other = linkOf(list[i]);
        if (other[opposite].indexOf(linkID) < 0) other[opposite].push(linkID);
      }
      for (var id in PL.powerLinks) {
        if (list.indexOf(id) >= 0) continue;
        var at = PL.powerLinks[id][opposite].indexOf(linkID);
        if (at >= 0) PL.powerLinks[id][opposite].splice(at, 1);
      }
    }
    return link;
  };

  PL.getPowerLink = function (linkID) {
    return has.call(PL.powerLinks, linkID) ? PL.powerLinks[linkID] : undefined;
  };

  // Removes the links of a node and its outlets, and every reference to them (invariant 3).
  PL.deletePowerLinks = function (nodeID) {
    var ids = [nodeID, nodeID + "#1", nodeID + "#2", nodeID + "#3"];
    for (var i = 0; i < ids.length; i++) delete PL.powerLinks[ids[i]];
    for (var id in PL.powerLinks) {
      var l = PL.powerLinks[id];
      l.inputLinks = l.inputLinks.filter(function (x) { return ids.indexOf(x) < 0; });
      l.outputLinks = l.outputLinks.filter(function (x) { return ids.indexOf(x) < 0; });
    }
  };

  function computeApplication(app) {
    var cfg = ShutdownManager.getShutdownConfig(app);
    if (cfg.powerSource === undefined || cfg.powerSource === "") return;
    var source = NodeManager.find(String(cfg.powerSource));
    if (!source) return;  // invariant 2
    var segment = Number(cfg.loadSegment);
    if (!(segment >= 1 && segment <= 3)) segment = 1;
    cfg.loadSegment = segment;
    cfg.inputLinks = [source.nodeID + "#" + segment];
    var link = PL.setPowerLink(app.nodeID, cfg);
    var previous = app.shutdownState ? app.shutdownState : {};
    previous.date = Math.floor(Clock.now() / 1000);
    var state = ShutdownManager.computeShutdownState(source, link, previous);
    if (!state) return;
    app.shutdownState = state;
    if (state.shutdownDelay === undefined) return;
    link.estimatedRunTimeToShutdown = state.shutdownDelay;
    link.estimatedRunTimeToShutdownDate = state.shutdownDate;
    NodeManager.set(app, "System.EstimatedRunTimeToShutdown", state.shutdownDelay);
    NodeManager.set(app, "System.EstimatedRunTimeToShutdownDate", state.shutdownDate);
    if (state.runTimeToEmpty !== undefined) NodeManager.set(app, "System.RunTimeToEmpty", state.runTimeToEmpty);
    link.state = S("PowerLink state: {0}#{1} / '{2}' -> {3} s", app.nodeID, segment, state.shutdownCriterion || "",
                   state.shutdownDelay);
  }

  // The periodic computation: links and estimated times of every application, then the
  // powered applications of every outlet of the power sources. Returns the table.
  PL.computePowerLinks = function () {
    var visited = 0;
    NodeManager.forEachNode(function (n) {
      if (++visited % PL.YIELD_EVERY == 0) System.sleep(0);  // other threads get the engine now and then
      if (!NodeManager.hasTag(n, "System.Tag", "APP")) return;
      System.sleep(0);
      try {
        computeApplication(n);
      } catch (e) {
        error("PowerLinkManager", "Power link of '{0}': {1}", n.nodeID, describeError(e));
      }
    });
    NodeManager.forEachNode(function (n) {
      if (++visited % PL.YIELD_EVERY == 0) System.sleep(0);
      if (!NodeManager.hasTag(n, "System.Tag", "UPS") && !NodeManager.hasTag(n, "System.Tag", "VPS")) return;
      for (var outlet = 1; outlet <= 3; outlet++) {
        var l = PL.getPowerLink(n.nodeID + "#" + outlet);
        if (l && (l.outputLinks.length > 0 || n.status[S(PL.POWERED, outlet)] !== undefined))
          NodeManager.set(n, S(PL.POWERED, outlet), JSON.stringify(l.outputLinks));
      }
    });
    return PL.powerLinks;
  };

  return PL;
})();
