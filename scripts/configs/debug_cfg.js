// debug_cfg.js: the default debug settings, under configs/debug.js (see Debug.getConfig in
// scripts/libs/settings.js). `verbose` gives each module's verbosity: debug() traces a module only
// above 0. `developerKey` is the developer-mode access code: developer mode is on when the
// optional setting `developer` holds the same value.
debug = {
  enabled: false,
  console: false,
  maxKBytes: 1024,
  baseFileName: "run_{0}.log",
  developerKey: 52764819,
  verbose: {
    NodeManager: 1,
    ShutdownManager: 1,
    XMLProxy: 1,
    TaskScheduler: 0,
    ScanManager: 0,
    Scan: 0,
    ServiceManager: 0,
    nodeID: 0,
    HIDLayer: 0,
    HIDParser: 0,
    SHUT: 0,
    USB: 0,
    XCP: 0,
    XCPSerial: 0,
    XCPUSB: 0,
    UNMPService: 0,
    Snmp: 0,
    EventManager: 0,
    LogManager: 0,
    UpdateManager: 0,
    ViewManager: 0,
    "HTTP-Server": 0,
    "HTTPS-Server": 0,
    SMTPClient: 0,
    DB: 0,
    XMLNotifyService: 0,
    XMLAlarmService: 0,
    MQTT: 0,
    TFTPService: 0
  }
};
