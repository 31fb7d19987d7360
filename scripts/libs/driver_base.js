// driver_base.js: Driver, the frame every driver of scripts/drivers/ shares, so that a driver file
// holds its rows, conversions and protocol steps only: a node's standard initialisation (init)
// and task checker (checker), the session frame (session: the device record's exchange lock
// with a time-out, exceptions caught and recorded, one report), the exchange lock itself
// (exchange), the shut-off failure log (shutoffFailure), and the requests to discovery (scanForNode,
// setScan). The driver contract it serves is scripts/drivers/README.md.
// Needs the services "nodes" (the node manager: reports, polling rate, tasks, tags) and
// "discovery" (scans), given by Driver.use({nodes: ..., discovery: ...}); without discovery no
// scan is asked for.
//
// Invariants.
//  1. A session reports exactly once, at its end, after the exchange lock is released (when it
//     took it), unless it was asked to report nothing (flag null) or it waits for a scan it asked
//     for (Driver.WAITING): then it reports nothing.
//  2. A session catches what its body throws: the cause is logged and recorded as
//     node.data.lastError = {error, action}, and the session counts as failed.
//  3. Every exchange with a device record is made under the record's exchangeMutex, waited for a
//     bounded time: a wait that runs out runs nothing and gives the caller's failure value.
include("scripts/libs/utils.js");

var Driver = (function () {
  var services = {nodes: null, discovery: null};

  var D = {
    // What a session body returns when it asked discovery for a scan: the session ends without
    // a report until that scan has ended (the next session takes what it found).
    WAITING: {waiting: true},

    // The log of a shut-off that did not happen (level 2, its cause in the message).
    SHUTOFF_LOG: "/Log/Shutoff/Failure"
  };

  // Takes the services given (only the keys present): nodes, discovery.
  D.use = function (given) {
    for (var k in given || {}) if (Object.prototype.hasOwnProperty.call(given, k)) services[k] = given[k];
  };

  function nodes() {
    if (!services.nodes) throw new Error("Driver: the service 'nodes' was not given (Driver.use)");
    return services.nodes;
  }

  // ---- node initialisation ------------------------------------------------------------------

  // The standard init of a node (the driver contract's `init`): node.data from `opts.data` with
  // the polling rate and lastError (false) unless given; node.state from `opts.state`, managed
  // and in reset unless given; opts.prepare(node) when given; the tags of opts.tags on
  // System.Tag; the driver's tasks; System.Status OK when the node has none.
  D.init = function (node, driver, opts) {
    var nm = nodes(), o = opts || {}, data = {}, state = {managed: true, reset: true}, k;
    data.pollingRate = nm.getPollingRate();
    for (k in o.data || {}) data[k] = o.data[k];
    if (data.lastError === undefined) data.lastError = false;
    for (k in o.state || {}) state[k] = o.state[k];
    node.data = data;
    node.state = state;
    if (o.prepare) o.prepare(node);
    if (o.tags) nm.addTags(node, "System.Tag", o.tags);
    nm.addDriverTasks(node, driver);
    if (nm.getNodeStatus(node, "System.Status") === null) node.status["System.Status"] = nm.STATUS.OK;
  };

  // The standard checker (the driver contract's `checker`): product information
  // ("getProductInfo") runs while the node is in reset; any other session once the reset is over
  // and the node is managed.
  D.checker = function (task) {
    var node = task.args[0], state = node.state || {};
    if (task.actionName == "getProductInfo") return state.reset === true;
    return state.reset === false && state.managed === true;
  };

  // ---- exchanges and sessions ---------------------------------------------------------------

  // Runs fn() holding the record's exchange lock, waiting waitMs at most (invariant 3); `failed`
  // when the lock could not be had in time.
  D.exchange = function (record, waitMs, fn, failed) {
    if (!record.exchangeMutex) record.exchangeMutex = new Mutex();
    var mutex = record.exchangeMutex;
    if (!mutex.lock(waitMs)) return failed;
    try {
      return fn();
    } finally {
      mutex.unlock();
    }
  };

  // One session of a node (invariants 1 and 2). opts:
  //  - action: the session's name, recorded with a failure;
  //  - flag: what the report says was tried ("BASE", "DATA", "MAIN"...), null for no report;
  //  - lockWaitMs: the body runs under the exchange lock of the node's device record
  //    (node.data.device), waited for that long; a session without a record (or without its
  //    `layer` member) fails without running the body. Without lockWaitMs the body runs as it is;
  //  - layer: the member of the record the body works with (given to it first);
  //  - failure: the text logged for an exception ({0}: its cause, {1}: the action; default
  //    "{1}: {0}"), under the node's driver id; onError(e, text) replaces that line;
  //  - describe(e): the cause's text (default describeError);
  //  - after(ok): called after the body and the lock, before the report; a boolean it returns
  //    replaces ok.
  // body(layer, record) gives true for success, or Driver.WAITING. Returns ok.
  D.session = function (node, opts, body) {
    var ok = false, result = false, record = null, layer = null;
    try {
      if (opts.lockWaitMs === undefined) {
        result = body();
      } else {
        record = node.data ? node.data.device : null;
        layer = record && opts.layer ? record[opts.layer] : record;
        if (layer) result = D.exchange(record, opts.lockWaitMs, function () { return body(layer, record); }, false);
      }
      ok = result === true;
    } catch (e) {
      var text = opts.describe ? opts.describe(e) : describeError(e);
      if (opts.onError) opts.onError(e, text);
      else error(node.driver && node.driver.id ? node.driver.id : "Driver", opts.failure || "{1}: {0}", text, opts.action);
      if (node.data) node.data.lastError = {error: text, action: opts.action};
      ok = false;
    }
    if (result === D.WAITING) return false;
    if (opts.after) {
      var changed = opts.after(ok);
      if (typeof changed == "boolean") ok = changed;
    }
    if (opts.flag) nodes().checkCommunicationState(node, opts.flag, ok);
    return ok;
  };

  // Logs a shut-off that did not happen, with its cause, under "<driver id>/shutoff".
  D.shutoffFailure = function (driver, msg) {
    log({module: driver.id + "/shutoff", level: 2, log: D.SHUTOFF_LOG, msg: msg});
  };

  // ---- discovery ----------------------------------------------------------------------------

  // Asks discovery for the scan of the node's missing device (its scanForNode: on a task of its
  // own, never under the node's lock); true while one is asked for or runs. found(), when
  // given, tells after the USB pass whether the device is back (no serial pass then).
  D.scanForNode = function (node, found) {
    var discovery = services.discovery;
    return discovery ? discovery.scanForNode(node, found) : false;
  };

  // Hands a scan request ({type, ip, authent...}) to discovery.
  D.setScan = function (request) {
    if (services.discovery) services.discovery.setScan(request);
  };

  return D;
})();
