// snmp.js: makes the class Snmp available (the native module bin/msnmp, extracted from the
// package when the installation does not hold it yet) unless Snmp is already defined, and adds
// getOIDValue. Included by the SNMP drivers.
include("scripts/libs/core/system.js");
if (typeof Snmp == "undefined") System.loadPackagedModule("snmp");
if (typeof Snmp == "undefined")
  throw new Error("Snmp module unavailable: bin/msnmp" + System.dll + " could not be loaded");

// The value text of oid, or undefined when the request fails (the cause goes to the debug
// trace).
Snmp.prototype.getOIDValue = function (oid) {
  try {
    return this.getOID(oid).value;
  } catch (e) {
    if (typeof debug == "function")
      debug("Snmp", "ERROR: [{0}] getOIDValue({1}) -> '{2}'\nStack:\n{3}", this.ipAddress, oid, e.message, e.stack);
    return undefined;
  }
};
