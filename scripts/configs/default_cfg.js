// default_cfg.js: the defaults of the main configuration (configs/config.js). Read through
// loadUserFile, which evaluates it apart from the application's globals: values are literals
// (the application's helpers such as Date.dayTime are not visible here). Times in milliseconds
// unless said otherwise.
cfg = {
  httpServers: {
    http: {port: 4679},
    https: {
      port: 4680,
      sslMethod: "TLSv1.2/SERVER",
      sslCiphers: "HIGH:!aNULL:!eNULL:!3DES:!SHA"
    }
  },
  snmp: {
    defaultCommunityName: "public",
    requestPort: 161,
    trapPort: 162,
    timeout: 10000,
    discoveryV1: true,
    discoveryV3: false
  },
  unmp: {enabled: true, shutdown: true},
  mdns: {enabled: true, port: 5353, ip: "224.0.0.251"},
  xmlPDC: {tcpMode: true, udpMode: true, discovery: true, username: "admin", password: "qrzvt"},
  xmlProxy: {port: 5001, maxConnection: 250, authentication: "hmac-sha-1", tcpMode: true, udpMode: true},
  smtp: {port: 25, startTLSPort: 587},
  nut: {discovery: true},
  mqtt: {
    enabled: true,
    discovery: true,
    username: "",
    password: "",
    restMode: "tcp",
    restPort: 80,
    restSSLMode: "ssl",
    restSSLPort: 443,
    restURI: "/zlm/v1/comm",
    mqttPort: 8883,
    tls: {
      capath: "configs/tls/",
      certfile: "configs/tls/client.pem",
      keyfile: "configs/tls/client.key",
      tls_version: "tlsv1.2",
      cert_reqs: 1,
      check_hostname: 0
    }
  },
  acquisition: {initDispatch: 100, pollingRate: 60000},
  localization: {},
  sysInfo: {contact: "", location: ""},

  // Feature modules: state, whether the state is an option logged at start, the rights of the
  // two roles and the web views.
  modules: {
    LogManagement: {enabled: true, option: false, admin: "show,acknowledge,export,purge", user: "show,export",
                    viewList: "eventsList,eventsCalendar,eventsGraph"},
    ActionSettings: {enabled: true, option: false, admin: "show,create,test", user: "show", viewList: "action"},
    Discovery: {enabled: true, option: false, admin: "show,create,run,edit,remove", user: "show,run",
                viewList: "discovery"},
    NodeManager: {enabled: true, option: false, admin: "show,create,edit,remove", user: "show", viewList: ""},
    UserList: {enabled: true, option: false, admin: "show,edit,create", user: "", viewList: "userList"},
    Shutdown: {enabled: true, option: false, admin: "show,edit,test", user: "show",
               viewList: "shutdown,powersource,powercomponents", scriptMode: true},
    Redundancy: {enabled: false, option: true, admin: "show,edit", user: "show", viewList: "powercomponents"},
    SystemSettings: {enabled: true, option: false, admin: "show,edit,update", user: "show", viewList: "system"},
    SystemLogs: {enabled: true, option: false, admin: "show,edit,export,purge", user: "show,export",
                 viewList: "sysLog"},
    PoweredApp: {enabled: false, option: false, admin: "", user: "", viewList: ""},
    XMLProxy: {enabled: false, option: true, admin: "show", user: "show", viewList: "notifiedApplications",
               service: "scripts/libs/xml_proxy.js"}
  },

  // Event actions; names, subjects and messages are label keys.
  actionList: {
    "0": {
      active: false,
      name: "/Config/Action/Email/DefaultActionName",
      action: "sendEmail",
      params: {
        server: "smtp.example.com",
        login: "admin",
        password: "qrzvt",
        recipients: "admin@example.com",
        sender: "",
        subject: "/Config/Action/Email/DefaultSubject/PKA",
        message: "/Config/Action/Email/DefaultMessage",
        digest: "60000"
      },
      criticality: "1234",
      categories: ["#alarmEvents"],
      views: ["views"],
      actionID: "0"
    },
    "1": {
      active: true,
      name: "/Config/Action/Notification/DefaultActionName",
      action: "sendNotification",
      params: {},
      criticality: "1234",
      categories: ["#alarmEvents", "#shutdownEvents"],
      views: ["views"],
      actionID: "1"
    }
  },

  shutdownSettings: {
    powerSource: "",
    loadSegment: 1,
    shutdownDuration: 120,  // seconds
    shutdownTimer: -1,
    shutdownDelay: 0,
    shutoffControl: 1,
    shutdownType: "hibernate",
    shutdownScript: "",
    shutdownCriteria: ["#ShutdownReached"]
  },
  autoUpdate: {
    checkInterval: 604800000,  // 7 days
    lastUpdate: 0,
    nextCheckUpdate: 0,
    updateLocation: {host: "upgrade.zelmar.example", port: 80, path: "upgrade"},
    notifyUpdate: false
  },
  logExportLimit: 20000,
  logManager: {
    purge: {
      alarms: {maxTime: 2419200000, maxCount: 50000},     // 28 days
      measures: {maxTime: 604800000, maxCount: 200000},   // 7 days
      stats: {maxTime: 2419200000, maxCount: 20000},
      system: {maxTime: 2419200000, maxCount: 50000},
      "default": {maxTime: 2419200000, maxCount: 50000}
    },
    stats: {nodeStats: 10}
  },
  scan: {
    range: {},
    address: {ip: "", password: ""},
    firstScan: true,
    autoScan: false,
    udpScan: true,
    serialScan: true,
    usbScan: true,
    unmpScan: true,
    mqttScan: true,
    serialRange: "1-8",
    // Ports probed before the range (paths such as /dev/ttyACM0 or /dev/serial/by-id/...).
    serialPorts: [],
    serialProtocols: "SHUT,XCP",
    // Further USB HID UPSs to open, as "vendor:product" in hexadecimal (lsusb's form, e.g.
    // "0665:5161"), beyond the makers the agent knows.
    usbDevices: [],
    // Period of the USB watch in ms (0: off): one enumeration; a UPS plugged in, or back after
    // a reset of the bus, is found within a few seconds.
    usbWatchInterval: 2000
  },
  xcp: {
    // The code UPSs of the XCP family expect before a control command (4 bytes, hexadecimal).
    authorizationCode: "CF69E8D5",
    // Alarm period of a local XCP UPS in ms: mains failure reaches the node within a second
    // (bench/xcp_reaction_bench.py); about 100 bytes a poll on the line.
    alarmPeriod: 500
  },
  systray: {soundAlarm: false, notificationIcon: true, notificationBox: true, forceBoxOnTop: false},
  security: {
    forceSecureInterface: true,
    commandPathConstraint: "{appPath}/configs/actions",
    passwordComplexity: "8/Aa0@"
  }
};
