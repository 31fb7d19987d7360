// version.js: the product record.
System.product = {
  name: "Powerkeep Agent",
  code: "PKA",
  manufacturer: "Zelmar",
  key: "PowerkeepAgent",
  manufacturerKey: "ZELMAR",
  engine: "Zelmar rapid kernel2",
  web: "https://www.zelmar.example/powerkeep-agent",
  helpLink: "https://www.zelmar.example/powerkeep-agent/manual",
  downloadLink: "https://www.zelmar.example/powerkeep-agent/download",
  vMajor: "1",
  vMinor: "75",
  vBuild: "183",
  vRelease: "release",
  components: {
    sqlite: {version: "3"},
    openssl: {version: "3", date: ""},
    "net-snmp": {version: "5.9", comment: ""},
    "libusb-win32": {version: "", date: ""},
    spidermonkey: "1.7",
    zrk2: {gitRevision: "unknown"}
  },
  gitRevision: "unknown",
  fullName: "Zelmar Powerkeep Agent"
};

// The packaging tool records the source revision on this file's package entry.
(function () {
  var pkg = System.package, entry = pkg && pkg.afs && pkg.afs.fsd["scripts/version.js"];
  if (entry && entry.gitRevision) {
    System.product.gitRevision = entry.gitRevision;
    System.product.components.zrk2.gitRevision = entry.gitRevision;
  }
})();
