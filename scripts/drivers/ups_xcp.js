// ups_xcp.js: the driver of UPSs speaking XCP over a serial line or USB (class "ups_xcp"). Finds
// the device record discovery made for the node's identifier, initialises the XCP layer
// (scripts/libs/xcp_layer.js) and polls alarms and measures through it following the rule
// tables below, and switches the UPS output (or one load segment) off with a delay.
//
// Invariants (1 and 2 are kept by the driver frame, scripts/libs/driver_base.js: Driver.exchange
// and Driver.session).
//  1. Every exchange with one device is serialised on the device record's `exchangeMutex`:
//     sessions wait for it (EXCHANGE_WAIT_MS), shutoff waits SHUTOFF_WAIT_MS at most and then
//     reports failure ("/Log/Shutoff/Failure") instead of sending into another exchange's frames.
//  2. A session reports exactly once (checkCommunicationState), at its end, after releasing
//     the exchange lock.
//  3. shutoff returns true only when the UPS accepted the command (result 0x31 or 0x37); every
//     other outcome writes "/Log/Shutoff/Failure" with its cause and returns false.
//  4. The scan that product information asks for when the device record is missing runs on a
//     task of the node manager, never inside the node's session: the node's lock is not held
//     while every port is probed. At most one such scan per node is asked for or running.
//  5. Identification is read once per device record: a record whose layer is `identified` (every
//     identification block read, scripts/libs/xcp_layer.js) and that answers as the node's UPS
//     is *kept*. A communication reset only closes its port; it stays in discovery's map and
//     in node.data.device, and the next session of any kind opens the port again and checks the
//     UPS's identity (configuration block) before it uses the maps (connect). Product
//     information on a kept record reads no identification block again; alarms and measures run
//     while it is pending (checker), so a failed poll never stops the alarm polls. After an
//     opening that failed (record.openFailed), only product information tries again: polls and
//     shut-off fail at once meanwhile, so a silent UPS does not hold the exchange lock for the
//     seconds of an opening at every poll. A record that is not identified, that cannot be
//     opened again in product information, or that answers as another UPS is forgotten: dropped
//     from discovery's map, and found again by a scan.
//  6. A measure outside what it can be (a runtime below 0 s or past 2^31 - 1 s, a charge outside
//     0-100 %) is unknown: not stored, the last known value stays (within).
include("scripts/libs/xcp_layer.js");
include("scripts/libs/driver_base.js");

NodeManager.driverList["ups_xcp"] = (function () {
  var PS = "UPS.PowerSummary.PresentStatus.", PC = "UPS.PowerConverter.";
  var STATUS = NodeManager.STATUS;
  var EXCHANGE_WAIT_MS = 30000;
  var SHUTOFF_WAIT_MS = 10000;

  // The alarm period of a local UPS (ms): a poll plus its exchange (about 0.1 s of a 9600-baud
  // line) must bring mains failure to the node within a second (bench/xcp_reaction_bench.py).
  var DEFAULT_ALARM_PERIOD_MS = 500;

  // ---- event rows ---------------------------------------------------------------------------

  // [object, operator, value, level] of the state rows.
  var STATE_ROWS = [
    ["System.CommunicationLost", "eq", 1, STATUS.COMMLOST],
    ["System.PresentStatus.CommunicationError", "eq", 1, STATUS.WARNING],
    ["Local.RunTimeToShutdown", "lt", 0, STATUS.NONE],
    ["Local.RunTimeToShutdown", "gt", 0, STATUS.WARNING],
    ["Local.RunTimeToShutdown", "eq", 0, STATUS.CRITICAL],
    [PS + "ShutdownImminent", "eq", 1, STATUS.CRITICAL],
    [PS + "BelowRemainingCapacityLimit", "eq", 1, STATUS.CRITICAL],
    [PS + "InternalFailure", "eq", 1, STATUS.CRITICAL],
    [PS + "Overload", "eq", 1, STATUS.CRITICAL],
    [PS + "NeedReplacement", "eq", 1, STATUS.CRITICAL],
    [PS + "Good", "eq", 0, STATUS.CRITICAL],
    [PS + "CriticalAlarm", "eq", 1, STATUS.CRITICAL],
    ["UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", "eq", 0, STATUS.CRITICAL],
    ["UPS.OutletSystem.Outlet[3].PresentStatus.SwitchOnOff", "eq", 0, STATUS.CRITICAL],
    [PS + "ACPresent", "eq", 0, STATUS.WARNING],
    [PS + "WarningAlarm", "eq", 1, STATUS.WARNING],
    ["UPS.PowerModule.PresentStatus.RedundancyLost", "eq", 1, STATUS.WARNING],
    [PC + "Input[2].PresentStatus.Used", "eq", 1, STATUS.WARNING],
    [PC + "Input[2].PresentStatus.Good", "eq", 0, STATUS.WARNING],
    [PC + "Input[4].PresentStatus.Used", "eq", 1, STATUS.WARNING],
    ["System.Overload[1].PresentStatus.OverThreshold", "eq", 1, STATUS.WARNING],
    [PC + "Input[5].PresentStatus.Used", "eq", 1, STATUS.OK],
    [PC + "Input[5].PresentStatus.Used", "eq", 0, STATUS.OK]
  ];
  // The thirteen measure rows of one converter side: [suffix, variation].
  var SIDE_ROWS = [["Voltage", 2], ["Phase[1].Voltage", 2], ["Phase[2].Voltage", 2], ["Phase[3].Voltage", 2],
                   ["Phase[12].Voltage", 2], ["Phase[23].Voltage", 2], ["Phase[31].Voltage", 2], ["Current", 0.1],
                   ["Phase[1].Current", 0.1], ["Phase[2].Current", 0.1], ["Phase[3].Current", 0.1], ["Frequency", 1]];

  function eventRows() {
    var rows = [], i, s;
    for (i = 0; i < STATE_ROWS.length; i++)
      rows.push({obj: STATE_ROWS[i][0], op: STATE_ROWS[i][1], val: STATE_ROWS[i][2], level: STATE_ROWS[i][3]});
    rows.push({obj: "System.PercentLoad", op: "var", val: 5, level: STATUS.NONE, min: 0, max: 100});
    rows.push({obj: "UPS.PowerSummary.RemainingCapacity", op: "var", val: 2, level: STATUS.NONE, min: 0, max: 100});
    rows.push({obj: "UPS.PowerSummary.RunTimeToEmpty", op: "var", val: 60, level: STATUS.NONE});
    rows.push({obj: "UPS.PowerSummary.Voltage", op: "var", val: 2, level: STATUS.NONE});
    var sides = [PC + "Input[1].", PC + "Input[2].", PC + "Output."];
    for (s = 0; s < sides.length; s++)
      for (i = 0; i < SIDE_ROWS.length; i++)
        rows.push({obj: sides[s] + SIDE_ROWS[i][0], op: "var", val: SIDE_ROWS[i][1], level: STATUS.NONE});
    rows.push({obj: "System.ActivePower", op: "var", val: 10, level: STATUS.NONE});
    for (i = 1; i <= 3; i++)
      rows.push({obj: PC + "Output.Phase[" + i + "].ActivePower", op: "var", val: 10, level: STATUS.NONE});
    return rows;
  }

  // ---- alarm rules --------------------------------------------------------------------------

  // List A (73 alarms).
  var LIST_A = [
    "AID_RECTIFIER_INPUTOVERCURRENT", "AID_DC_LINKOVERVOLTAGE", "AID_DC_LINKUNDERVOLTAGE",
    "AID_ANALOG_BOARDADREFERENCEFAIL", "AID_BATTERY_CURRENTLIMIT", "AID_CHECK_ANALOGINPUT_PROCESSOR",
    "AID_CHECK_BATTERYGROUND", "AID_ANALOG_PROCESSOR_FAILURE", "AID_FULLTIMECHARGING", "AID_AD_ERROR",
    "AID_INTERNAL_COMM_FAILURE", "AID_BATTERY_DCOVERVOLTAGE", "AID_CHECK_POWERSUPPLY",
    "AID_CHECK_LOGIC_POWERSUPPLY", "AID_CHECK_SECONDARY_POWERSUPPLY",
    "AID_CHECK_HEATSINK_TEMPERATURESENSOR", "AID_PROGRAM_STACK_ERROR", "AID_OUTPUT_DC_OVER_VOLTAGE",
    "AID_ABSOLUTE_DCOVACOV_INTERRUPT", "AID_DCDC_CONVERTER_TRIPPED", "AID_DC_UNDER_VOLTAGE_TIMEOUT",
    "AID_AC_UNDER_VOLTAGE_TIMEOUT", "AID_DC_UNDER_VOLTAGE_WHILE_CHARGER_IS_FULL_ON",
    "AID_CHECK_SYSTEM_INTERFACE_BOARD", "AID_CHECK_PARALLEL_BOARD", "AID_DC_OVER_VOLTAGE_TIMEOUT",
    "AID_LOSS_OF_SYNC_BUS", "AID_LOSS_OF_CHARGER_SYNC", "AID_CPU_ISR_ERROR", "AID_SITE_WIRING_FAULT",
    "AID_STARTUPFAILED_CHECKEPO_RESET", "AID_CONFIGURATION_ERROR", "AID_CURRENT_BALANCE_FAILURE",
    "AID_INVALID_BOARD_ID", "AID_CHECK_PRECHARGE", "AID_INVERTER_ACOVERVOLTAGE",
    "AID_INVERTER_ACUNDERVOLTAGE", "AID_INVERTER_UNDEROROVERFREQUENCY", "AID_INVERTER_FAULT",
    "AID_RAMP_UPFAILED", "AID_INVERTER_ONOFFSTATFAILURE", "AID_INVERTER_STARTUP_FAILURE",
    "AID_INVERTER_AC_OVER_VOLTAGE_INTERRUPT", "AID_INVERTER_AC_UNDER_VOLTAGE_INTERRUPT",
    "AID_INVERTER_TRIPPED", "AID_INVERTER_VOLTAGE_FEEDBACK_ERROR", "AID_INVERTER_VOLTAGEBIASERROR",
    "AID_INVERTER_PHASE_BIAS_ERROR", "AID_INVERTER_VOLTAGEBIASERROR_DUP117",
    "AID_INVERTER_VOLTAGE_TOO_LOW_FOR_RAMP_LEVEL", "AID_INVERTER_OUTPUTFAILURE", "AID_CHARGER_TRIPPED",
    "AID_CHARGER_OVERVOLTAGEORCURRENT", "AID_CHECK_RECTIFIER", "AID_CHARGER_FAILURE",
    "AID_RECTIFIER_FAILEDSELFTEST", "AID_RECTIFIER_EEPROMFAILURE", "AID_RECTIFIER_EPROMFAILURE",
    "AID_RECTIFIER_TRIPPED", "AID_CHECK_RECTIFIER_POWERCAPACITORS", "AID_CHECK_FAN", "AID_CHECK_FUSE",
    "AID_CHECK_BATTERY_SWITCHGEAR", "AID_CHECK_BYPASS_SWITCHGEAR", "AID_CHECK_STATICSWITCH",
    "AID_CHECK_OUTPUT_SWITCHGEAR", "AID_CHECK_BYPASS", "AID_CHECK_BACKFEED_SWITCHGEAR",
    "AID_TAP_SWITCHING_RELAY_FAILURE", "AID_CHECK_INPUT_SWITCHGEAR", "AID_CHECK_INVERTER_SWITCHGEAR",
    "AID_SELECTIVE_TRIP_OF_MODULE", "AID_NOT_ENOUGH_UPMS_READY"
  ].join(",");
  // List B (27 alarms).
  var LIST_B = [
    "AID_RECTIFIER_SWITCHGEAR_OPEN", "AID_INVERTER_SWITCHGEAR_OPEN",
    "AID_RECTIFIER_SWITCHGEAR_SHUNT_TRIPPED", "AID_PRIMARY_OR_MAIN_BREAKER_TRIPPED",
    "AID_SECONDARY_BREAKER_TRIPPED", "AID_PANEL1_BREAKER_OPEN", "AID_PANEL2_BREAKER_OPEN",
    "AID_PANEL3_BREAKER_OPEN", "AID_PANEL4_BREAKER_OPEN", "AID_PANEL5_BREAKER_OPEN",
    "AID_PANEL6_BREAKER_OPEN", "AID_PANEL7_BREAKER_OPEN", "AID_PANEL8_BREAKER_OPEN",
    "AID_NONVOLATILE_MEMORY_FAILURE", "AID_INVERTER_CONTROLBOARDFAILEDSELFTEST",
    "AID_INVERTER_AD_CONVERTER_SELF_TEST_FAILED", "AID_RAM_DEVICE_SELFTEST_FAILURE",
    "AID_EEPROM_CHECKSUM_FAIL", "AID_PROGRAM_CHECKSUM_FAIL", "AID_INVERTER_CPU_SELF_TEST_FAILED",
    "AID_FRONT_PANEL_SELF_TEST_FAILURE", "AID_INVALID_MODULE_CONFIGURATION", "AID_ALARM_TEST_FAILURE",
    "AID_INVERTER_RAMP_UP_TEST_FAILED", "AID_INVERTER_LOW_LEVEL_TEST_TIMEOUT",
    "AID_SOFTWARE_INCOMPATIBILITY_DETECTED", "AID_AUTO_CALIBRATION_FAILED"
  ].join(",");
  // List C (83 alarms).
  var LIST_C = [
    "AID_BUILDINGALARM6", "AID_BUILDINGALARM5", "AID_BUILDINGALARM4", "AID_BUILDINGALARM3",
    "AID_BUILDINGALARM2", "AID_BUILDINGALARM1", "AID_CABINET_DOOROPEN",
    "AID_CABINET_DOOROPENWITHVOLTAGEPRESENT", "AID_AMBIENT_UNDERTEMPERATURE",
    "AID_AMBIENT_OVERTEMPERATURE", "AID_STATICSWITCH_OVERTEMPERATURE", "AID_CHARGER_OVERTEMPERATURE",
    "AID_INVERTER_OVERTEMPERATURE", "AID_POWERSUPPLY_OVERTEMPERATURE", "AID_HEATSINK_OVERTEMPERATURE",
    "AID_INVERTER_OVER_TEMPERATURE_TRIP", "AID_CHECK_INVERTER_TEMPERATURE_SENSOR",
    "AID_UPS_CABINET_OVERTEMPERATURE", "AID_TRANSFORMER_OVERTEMPERATURE",
    "AID_RECTIFIER_OVER_TEMPERATURE", "AID_RECTIFIER_OVERTEMPERATURE_TRIP",
    "AID_CHECK_RECTIFIER_TEMPERATURE_SENSOR", "AID_XFRMR_OT_WARNING", "AID_ALT_PWR_SRC_NOT_AVAILABLE",
    "AID_BYPASS_UNCALIBRATED", "AID_INPUT_UNCALIBRATED", "AID_OUTPUT_UNCALIBRATED",
    "AID_INVERTER_UNCALIBRATED", "AID_DC_VOLTAGEUNCALIBRATED", "AID_OUTPUT_CURRENTUNCALIBRATED",
    "AID_RECTIFIER_CURRENTUNCALIBRATED", "AID_BATTERY_CURRENTUNCALIBRATED", "AID_SETUP_SWITCH_OPEN",
    "AID_FIRMWARE_RESTARTED", "AID_BATTERY_NOT_CHARGED", "AID_SYSTEM_NOTICE_ACTIVE",
    "AID_CHECK_AIR_FILTER", "AID_SUBSYSTEM_NOTICE_ACTIVE", "AID_UPS_MODULE_OFF",
    "AID_NEUTRAL_CURRENT_LIMIT", "AID_BATTERY_TEST_IN_PROGRESS", "AID_SYSTEM_TEST_IN_PROGRESS",
    "AID_TEST_ABORTED", "AID_RECTIFIER_L1_CURRENT_LIMIT", "AID_RECTIFIER_L2_CURRENT_LIMIT",
    "AID_RECTIFIER_L3_CURRENT_LIMIT", "AID_MODEM_CALL_ABORTED", "AID_HIGH_INPUT_THD_L1",
    "AID_HIGH_INPUT_THD_L2", "AID_HIGH_INPUT_THD_L3", "AID_HIGH_OUTPUT_THD_L1",
    "AID_HIGH_OUTPUT_THD_L2", "AID_HIGH_OUTPUT_THD_L3", "AID_NEUTRAL_OVERLOAD_WARNING",
    "AID_GROUND_CURRENT_WARNING", "AID_INPUT_VOLTAGE_THD_WARNING_L1",
    "AID_INPUT_VOLTAGE_THD_WARNING_L2", "AID_INPUT_VOLTAGE_THD_WARNING_L3",
    "AID_INPUT_CURRENT_THD_WARNING_L1", "AID_INPUT_CURRENT_THD_WARNING_L2",
    "AID_INPUT_CURRENT_THD_WARNING_L3", "AID_OUTPUT_VOLTAGE_THD_WARNING_L1",
    "AID_OUTPUT_VOLTAGE_THD_WARNING_L2", "AID_OUTPUT_VOLTAGE_THD_WARNING_L3",
    "AID_OUTPUT_CURRENT_THD_WARNING_L1", "AID_OUTPUT_CURRENT_THD_WARNING_L2",
    "AID_OUTPUT_CURRENT_THD_WARNING_L3", "AID_PRIMARY_OR_MAIN_BREAKER_OPEN",
    "AID_SECONDARY_BREAKER_OPEN", "AID_OUTPUT_ACOVERVOLTAGE", "AID_OUTPUT_ACUNDERVOLTAGE",
    "AID_OUTPUT_UNDEROROVERFREQUENCY", "AID_OUTPUT_SHORTCIRCUIT",
    "AID_ABNORMAL_OUTPUTVOLTAGE_AT_STARTUP", "AID_INVERTER_PHASE_ROTATION",
    "AID_OUTPUT_LINE_VOLTAGE_LOSS", "AID_OUTPUT_PHASE_ROTATION", "AID_WAITINGFORCHARGERSYNC",
    "AID_WAITING_FOR_UTIL_INPUT", "AID_AUTOMATIC_STARTUP_PENDING", "AID_UNABLE_TO_CHARGE_BATTERIES",
    "AID_SYSTEM_ALARM_ACTIVE", "AID_SUBSYSTEM_ALARM_ACTIVE"
  ].join(",");

  function alarm(ids, value) { return {xcp_block: "alarm_block", xcp_id: ids, alarm_value: value}; }
  function battery() { return {xcp_block: "battery_block", type: "abm_status", alarm_value: "1"}; }
  function topology(mask, value) { return {xcp_block: "status_block", type: "topology", mask: mask, alarm_value: value}; }
  function overall(codes, value) { return {xcp_block: "status_block", type: "overall", value: codes, alarm_value: value}; }
  function layerCall(name) { return {xcp_block: function (node) { this[name](node); }}; }

  // In this order: the intermediate System.PresentStatus objects come before the functions that
  // read them in the same poll.
  var ALARM_RULES = [
    ["UPS.BatterySystem.Charger.PresentStatus.InternalFailure", alarm("AID_CHARGER_FAILURE", "1")],
    ["UPS.BatterySystem.Charger.PresentStatus.Floating", battery()],
    [PC + "Chopper.PresentStatus.InternalFailure", alarm("AID_DCDC_CONVERTER_TRIPPED", "1")],
    [PC + "Input[1].PresentStatus.Boost", alarm("AID_ON_BOOST_VOLTAGE_STEPUP", "1")],
    [PC + "Input[1].PresentStatus.Buck", alarm("AID_ON_BUCK_VOLTAGE_REDUCER", "1")],
    [PC + "Input[1].PresentStatus.InternalFailure", alarm("AID_CHECK_RECTIFIER", "1")],
    [PC + "Input[2].PresentStatus.Good", alarm("AID_BYPASS_SOURCE_OUTOF_TOLERANCE", "0")],
    [PC + "Input[2].PresentStatus.InternalFailure", alarm("AID_CHECK_STATICSWITCH", "1")],
    [PC + "Input[2].PresentStatus.Used", alarm("AID_UPS_ON_BYPASS", "1")],
    [PC + "Input[4].PresentStatus.Used", alarm("AID_MANUAL_BYPASS_SWITCH_ON", "1")],
    [PC + "Input[5].PresentStatus.Used", layerCall("setEnergySavingMode")],
    [PC + "Inverter.PresentStatus.InternalFailure", alarm("AID_INVERTER_FAULT", "1")],
    [PC + "Inverter.PresentStatus.Overload", alarm("AID_INVERTER_OUTPUTOVERCURRENT", "1")],
    [PC + "Inverter.PresentStatus.Used", topology("TS_INVERTERON", "1")],
    [PC + "Rectifier.PresentStatus.InternalFailure", alarm("AID_CHECK_RECTIFIER", "1")],
    ["UPS.PowerModule.PresentStatus.RedundancyLost", alarm("AID_LOSS_OF_REDUNDANCY,AID_REDUNDANCY_LOSS_DUETOOVERLOAD", "1")],
    ["System.PresentStatus.ACPresent", topology("TS_UTILITYPRESENT", "1")],
    ["System.PresentStatus.ACPresent2", alarm("AID_UPS_ON_BATTERY", "0")],
    [PS + "ACPresent", layerCall("setUtilityState")],
    [PS + "BelowRemainingCapacityLimit", alarm("AID_BATTERY_LOW", "1")],
    [PS + "Charging", battery()],
    [PS + "CommunicationLost", alarm("AID_INTERNAL_COMM_FAILURE", "1")],
    [PS + "Discharging", battery()],
    ["System.PresentStatus.Discharging", alarm("AID_UPS_ON_BATTERY", "1")],
    [PS + "EmergencyStop", alarm("AID_REMOTE_EMERGENCYPOWEROFF", "1")],
    [PS + "FanFailure", alarm("AID_CHECK_FAN", "1")],
    ["System.PresentStatus.Good", overall("OS_UPSOFF,OS_OUTLETSWITCHOPEN,OS_OUTPUTBREAKEROPEN", "0")],
    [PS + "Good", layerCall("setOutputGood")],
    [PS + "InternalFailure", alarm(LIST_A, "1")],
    [PS + "NeedReplacement", alarm("AID_BATTERY_TEST_FAILED,AID_BATTERIES_DISCONNECTED,AID_BATTERY_SWITCHGEAR_OPEN", "1")],
    [PS + "Overload", alarm("AID_OUTPUT_OVERLOAD", "1")],
    [PS + "OverTemperature", alarm("AID_HEATSINK_OVERTEMPERATURE", "1")],
    [PS + "ShutdownImminent", alarm("AID_SHUTDOWN_IMMINENT", "1")],
    [PS + "CriticalAlarm", alarm(LIST_B, "1")],
    [PS + "WarningAlarm", alarm(LIST_C, "1")]
  ];

  // ---- meter rules --------------------------------------------------------------------------

  function layerOf(node) { return node.data && node.data.device ? node.data.device.xcpLayer : null; }
  function inPhases(node) { var l = layerOf(node); return l ? l.data.nb_input_phase : 1; }
  function outPhases(node) { var l = layerOf(node); return l ? l.data.nb_output_phase : 1; }
  var ONE_IN = function (node) { return inPhases(node) == 1; };
  var N_IN = function (node) { return inPhases(node) > 1; };
  var ONE_OUT = function (node) { return outPhases(node) == 1; };
  var N_OUT = function (node) { return outPhases(node) > 1; };
  // Kelvin from the integer part of degrees Celsius (-5.5 gives 268).
  var KELVIN = function (node, v) { return (v < 0 ? Math.ceil(v) : Math.floor(v)) + 273; };
  function derived(method, phase) {
    return function (node) {
      var l = layerOf(node);
      return l ? l[method](node, phase) : false;
    };
  }
  function pendingSegmentShutdown(node) {
    for (var i = 2; i <= 3; i++) {
      var d = node.status["UPS.OutletSystem.Outlet[" + i + "].DelayBeforeShutdown"];
      if (d !== undefined && d !== null && d !== "" && Number(d) != -1) return true;
    }
    return false;
  }
  // Runtime: a value of exactly 60 while a load segment is being shut down is the UPS's own
  // countdown, not the battery's; the previous value stays.
  var RUNTIME = function (node, v) {
    var previous = node.status["UPS.PowerSummary.RunTimeToEmpty"];
    return v == 60 && pendingSegmentShutdown(node) && previous !== undefined ? previous : v;
  };
  // A value the measure cannot take is unknown: not stored (the last known value stays). A
  // runtime is 0 to 2^31 - 1 s (a signed -1 is no "shut down now", the unsigned all-ones of a
  // seconds meter no 136 years); a charge 0 to 100 %.
  function within(min, max, then) {
    return function (node, v) {
      if (!(v >= min && v <= max)) return undefined;
      return then ? then(node, v) : v;
    };
  }
  var RUNTIME_RANGE = [0, 2147483647], PERCENT_RANGE = [0, 100];

  // [object, meters or function, condition, transformation]; a row with a phase range stands
  // for three rows.
  var METER_ROWS = [
    ["UPS.BatterySystem.Battery.Temperature", "MID_BATTERYTEMPERATURE", null, KELVIN],
    [PC + "Input[1].Current", "MID_PHASEA_INPUTCURRENT,MID_PHASEB_INPUTCURRENT,MID_PHASEC_INPUTCURRENT", ONE_IN],
    [PC + "Input[1].Frequency", "MID_INPUTFREQUENCY"],
    [PC + "Input[1].Phase[#].Current", "MID_PHASE#_INPUTCURRENT", N_IN],
    [PC + "Input[1].Phase[#].Voltage", "MID_PHASE#_INPUTVOLTS", N_IN],
    [PC + "Input[1].Phase[12].Voltage", "MID_AB_INPUTVOLTS", N_IN],
    [PC + "Input[1].Phase[23].Voltage", "MID_BC_INPUTVOLTS", N_IN],
    [PC + "Input[1].Phase[31].Voltage", "MID_CA_INPUTVOLTS", N_IN],
    [PC + "Input[1].Voltage", "MID_PHASEA_INPUTVOLTS,MID_PHASEB_INPUTVOLTS,MID_PHASEC_INPUTVOLTS", ONE_IN],
    [PC + "Input[2].Current", "MID_PHASEA_BYPASSCURRENT,MID_PHASEB_BYPASSCURRENT,MID_PHASEC_BYPASSCURRENT", ONE_OUT],
    [PC + "Input[2].Frequency", "MID_BYPASSFREQUENCY"],
    [PC + "Input[2].Phase[#].Current", "MID_PHASE#_BYPASSCURRENT", N_OUT],
    [PC + "Input[2].Phase[#].Voltage", "MID_PHASE#_BYPASSVOLTS", N_OUT],
    [PC + "Input[2].Phase[12].Voltage", "MID_AB_BYPASSVOLTS", N_OUT],
    [PC + "Input[2].Phase[23].Voltage", "MID_BC_BYPASSVOLTS", N_OUT],
    [PC + "Input[2].Phase[31].Voltage", "MID_CA_BYPASSVOLTS", N_OUT],
    [PC + "Input[2].Voltage", "MID_PHASEA_BYPASSVOLTS,MID_PHASEB_BYPASSVOLTS,MID_PHASEC_BYPASSVOLTS", ONE_OUT],
    [PC + "Output.ActivePower", "MID_OUTPUTWATTS"],
    [PC + "Output.ApparentPower", "MID_OUTPUTVA"],
    [PC + "Output.Current", "MID_PHASEA_LOADCURRENT", ONE_OUT],
    [PC + "Output.Frequency", "MID_OUTPUTFREQUENCY"],
    [PC + "Output.Phase[#].Current", "MID_PHASE#_LOADCURRENT", N_OUT],
    [PC + "Output.Phase[#].Voltage", "getOutputVoltagePhase", N_OUT],
    [PC + "Output.Phase[12].Voltage", "MID_AB_OUTPUTVOLTS", N_OUT],
    [PC + "Output.Phase[23].Voltage", "MID_BC_OUTPUTVOLTS", N_OUT],
    [PC + "Output.Phase[31].Voltage", "MID_CA_OUTPUTVOLTS", N_OUT],
    [PC + "Output.Phase[#].ActivePower", "getOutputActivePowerPhase", N_OUT],
    [PC + "Output.Phase[#].ApparentPower", "getOutputApparentPowerPhase", N_OUT],
    [PC + "Output.Phase[#].PercentLoad", "getPercentLoadPhase", N_OUT],
    [PC + "Output.PowerFactor", "MID_OUTPUTPOWERFACTOR"],
    [PC + "Output.Voltage", "MID_PHASEA_OUTPUTVOLTS", ONE_OUT],
    ["UPS.PowerSummary.Current", "MID_BATTERYCURRENT"],
    ["UPS.PowerSummary.PercentLoad", "getPercentLoad"],
    ["UPS.PowerSummary.RemainingCapacity", "MID_PERCENTBATTERYLEFT", null,
     within(PERCENT_RANGE[0], PERCENT_RANGE[1], function (node, v) { return Math.round(v); })],
    ["UPS.PowerSummary.RunTimeToEmpty", "MID_BATTERYTIMEREMAINING", null, within(RUNTIME_RANGE[0], RUNTIME_RANGE[1], RUNTIME)],
    ["UPS.PowerSummary.Temperature", "MID_AMBIENTTEMPERATURE", null, KELVIN],
    ["UPS.PowerSummary.Voltage", "MID_BATTERYVOLTAGE"]
  ];

  function meterRules() {
    var rules = {};
    function add(obj, source, phase, row) {
      var rule = {};
      if (source.indexOf("MID_") === 0) rule.xcp_id = source;
      else rule.xcp_id = derived(source, phase === undefined ? 0 : phase);
      if (row[2]) rule.cond = row[2];
      if (row[3]) rule.op = row[3];
      rules[obj] = rule;
    }
    for (var i = 0; i < METER_ROWS.length; i++) {
      var row = METER_ROWS[i];
      if (row[0].indexOf("#") < 0) add(row[0], row[1], undefined, row);
      else for (var p = 1; p <= 3; p++) add(row[0].replace("#", p), row[1].replace("#", "ABC".charAt(p - 1)), p, row);
    }
    return rules;
  }

  function alarmRules() {
    var rules = {};
    for (var i = 0; i < ALARM_RULES.length; i++) rules[ALARM_RULES[i][0]] = ALARM_RULES[i][1];
    return rules;
  }

  // ---- adapters -----------------------------------------------------------------------------

  var OVERLOAD_HYSTERESIS = 3;
  var ADAPTERS = {
    "UPS.PowerSummary.PresentStatus.CommunicationLost": function (node, value) {
      if (node.state) node.state.comLostRemote = String(value) == "1";
      return null;
    },
    "UPS.PowerSummary.PercentLoad": function (node, value) {
      NodeManager.set(node, "System.PercentLoad", value);
      var t = node.status["System.Overload[1].Threshold"];
      if (t !== undefined && t !== null && t !== "") {
        t = Number(t);
        if (value > t) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", "1");
        else if (value < t - OVERLOAD_HYSTERESIS) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", "0");
      }
      return null;
    },
    "UPS.PowerConverter.Output.ActivePower": "System.ActivePower",
    "UPS.PowerConverter.Output.ApparentPower": "System.ApparentPower",
    "UPS.PowerModule.PresentStatus.RedundancyLost": function (node, value) {
      if (node.data && node.data.shutdownCapabilities) node.data.shutdownCapabilities.redundancyCriteria = true;
      return ["System.PresentStatus.RedundancyLost", value];
    },
    "UPS.PowerModule.PresentStatus.ProtectionLost": "System.PresentStatus.ProtectionLost"
  };

  // ---- device records and exchanges ---------------------------------------------------------

  // The discovery maps to look in, in order: [link name on the node manager, mode].
  var LINKS = [["usbLink", "XCP_USB"], ["serialLink", "XCP_SERIAL"]];

  function findRecord(node) {
    for (var i = 0; i < LINKS.length; i++) {
      var link = NodeManager[LINKS[i][0]], list = link && link.deviceList;
      if (!list) continue;
      for (var k in list) if (list[k] && list[k].id == node.nodeID && list[k].xcpLayer) return list[k];
    }
    return null;
  }

  function shutoffFailure(msg) {
    Driver.shutoffFailure(driver, msg);
  }

  // Invariant 5: whether record is the node's identified device record.
  function kept(node, record) {
    return !!(record && record.xcpLayer && record.xcpLayer.identified === true && record.id == node.nodeID);
  }

  // Opens the record's port when a reset closed it, checking that the node's UPS answers
  // (invariant 5); true when the record is connected to it. After a failed opening only `retry`
  // (product information) tries again. Under the exchange lock.
  function connect(node, record, retry) {
    if (record.connected) return true;
    if (record.openFailed && !retry) return false;
    var layer = record.xcpLayer, ok = layer.open();
    if (ok && record.id != node.nodeID) {
      error(driver.id, "'{0}': the port {1} now answers as '{2}'", node.nodeID, record.fileName || "", record.id);
      layer.close();
      ok = false;
    }
    record.openFailed = !ok;
    return ok;
  }

  // Drops the node's device record: closed, out of discovery's map of its mode and of the node,
  // so that the next product information asks discovery for the device (invariant 5).
  function forget(node, record) {
    if (record && record.xcpLayer) Driver.exchange(record, EXCHANGE_WAIT_MS, function () { record.xcpLayer.close(); });
    var mode = record ? record.mode : null;
    for (var i = 0; i < LINKS.length; i++) {
      if (mode && LINKS[i][1] != mode) continue;
      var link = NodeManager[LINKS[i][0]], list = link && link.deviceList;
      if (!list) continue;
      for (var k in list) if (list[k] && (list[k] === record || list[k].id == node.nodeID)) delete list[k];
    }
    if (node.data && (!record || node.data.device === record)) node.data.device = undefined;
  }

  // One data session (Driver.session): fn(layer) under the exchange lock, the port opened again
  // first when a reset closed it.
  function session(node, action, flag, failure, fn) {
    var opts = {action: action, flag: flag, lockWaitMs: EXCHANGE_WAIT_MS, layer: "xcpLayer", failure: failure};
    return Driver.session(node, opts, function (layer, record) { return connect(node, record) && fn(layer); });
  }

  var driver = {
    id: "ups_xcp",
    eventList: eventRows(),
    alarmsList: alarmRules(),
    objectsList: meterRules(),
    adapterList: ADAPTERS,
    // XCP checks its frames with an 8-bit sum: a value that could launch a shutdown on mains
    // is stored once two consecutive reads agree (NodeManager, invariant 8).
    confirmList: NodeManager.confirmList(),
    // How long shutoff waits for a running exchange with the device (ms).
    shutoffWaitMs: SHUTOFF_WAIT_MS,
    // getAlarms runs every xcp.alarmPeriod ms (a local UPS: reading alarms is cheap).
    taskList: [
      {actionName: "getProductInfo", delay: 1000, interval: 10000},
      {actionName: "getAlarms", delay: 2000, interval: Config.number("xcp.alarmPeriod", DEFAULT_ALARM_PERIOD_MS, function (n) { return n > 0; })},
      {actionName: "getMeasures", delay: 4000, polling: 1}
    ],

    // The frame's checker; invariant 5: data sessions also run while product information is
    // pending on a kept record.
    checker: function (task) {
      if (Driver.checker(task)) return true;
      var node = task.args[0], state = node.state || {};
      return task.actionName != "getProductInfo" && state.managed === true && kept(node, node.data && node.data.device);
    },

    init: function (node) {
      Driver.init(node, driver, {data: {shutdownDate: -1}, tags: "DEV,UPS,SDN"});
    },

    getProductInfo: function (node) {
      var caps = node.data.shutdownCapabilities || (node.data.shutdownCapabilities = {loadSegmentList: [1]});
      caps.shutoffAllowed = true;
      caps.authenticationRequired = false;
      caps.loadSegmentEditable = true;
      caps.faultCriteria = true;
      if (caps.redundancyCriteria === undefined) caps.redundancyCriteria = false;
      NodeManager.set(node, "System.Switchable", 1);
      var record = findRecord(node);
      if (!record) {
        node.data.device = undefined;
        // Discovery looks for the device on a task of its own (invariant 4); this session
        // reports nothing until that scan has ended, so a scan that finds the device is taken
        // by the next session instead of a failure report that would reset the node.
        if (Driver.scanForNode(node)) return false;
        NodeManager.checkCommunicationState(node, "BASE", false);
        return false;
      }
      node.data.device = record;
      delete node.data.rescan;
      node.data.endpoint = true;
      NodeManager.set(node, "System.Mode", record.mode);
      var reached = false;
      return Driver.session(node, {action: "getProductInfo", flag: "BASE", lockWaitMs: EXCHANGE_WAIT_MS, layer: "xcpLayer",
                                   failure: "Cannot retrieve product info: {0}", after: function (ok) {
                                     if (!reached && !ok) forget(node, record);
                                     NodeManager.setManagedState(node);
                                   }}, function (layer) {
        if (!connect(node, record, true)) return false;
        reached = true;
        // Invariant 5: the identification of a kept record is not read again.
        if (!kept(node, record) && !layer.init(node)) return false;
        return layer.getOutputState(node);
      });
    },

    getAlarms: function (node) {
      return session(node, "getAlarms", "MAIN", "Cannot retrieve alarms: {0}", function (layer) {
        return layer.get_alarms(node, driver.alarmsList) && layer.getOutputState(node);
      });
    },

    getMeasures: function (node) {
      return session(node, "getMeasures", "DATA", "Cannot retrieve measures: {0}", function (layer) {
        return layer.get_meters(node, driver.objectsList);
      });
    },

    // config: {shutdownDuration: seconds, loadSegment: 1 (whole UPS), 2 or 3}.
    shutoff: function (node, config) {
      var record = node.data && node.data.device, layer = record && record.xcpLayer;
      if (!layer) {
        shutoffFailure("Unable to shutoff UPS, node.data.device.xcpLayer isn't defined");
        return false;
      }
      var d = Math.max(0, Math.min(0xFFFF, Math.floor(Number(config.shutdownDuration) || 0)));
      var s = Number(config.loadSegment) || 1;
      var outlets = layer.data.nb_outlet > 0;
      var NOT_OPENED = {};
      var result = Driver.exchange(record, driver.shutoffWaitMs, function () {
        if (!connect(node, record)) return NOT_OPENED;  // closed by a reset: opened again first
        try {
          if (!layer.auth()) debug(driver.id, "shutoff: authorisation not sent");
        } catch (e) {
          debug(driver.id, "shutoff: authorisation failed: {0}", describeError(e));
        }
        var command = [XCP.Command_list.PW_LOAD_OFF_RESTART, d & 0xFF, (d >> 8) & 0xFF];
        if (s != 1 && outlets) command.push(s - 1);
        return layer.command_request(command);
      }, undefined);
      if (result === undefined) {
        shutoffFailure("Unable to shutoff UPS, the device is busy with another exchange");
        return false;
      }
      if (result === NOT_OPENED) {
        shutoffFailure("Unable to shutoff UPS, the device cannot be opened");
        return false;
      }
      if (typeof result != "string" || result.length == 0) {
        shutoffFailure("Unable to shutoff UPS, no response from UPS");
        return false;
      }
      var code = result.charCodeAt(0);
      if (code != XCP.Result_code.ACCEPTED && code != XCP.Result_code.ACCEPTED_ADJUSTED) {
        shutoffFailure("Unable to shutoff UPS, bad response from UPS");
        return false;
      }
      // The delays of an order the UPS accepted are known, not read: stored at once.
      if (s > 1 && outlets) {
        NodeManager.setOwn(node, "UPS.OutletSystem.Outlet[" + s + "].DelayBeforeShutdown", d);
      } else {
        node.data.shutdownDate = Math.floor(Clock.now() / 1000) + d;
        NodeManager.setOwn(node, "UPS.PowerSummary.DelayBeforeShutdown", d);
        if (layer.data.nb_outlet > 1) {
          NodeManager.setOwn(node, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", d);
          NodeManager.setOwn(node, "UPS.OutletSystem.Outlet[3].DelayBeforeShutdown", d);
        }
      }
      return true;
    },

    // Invariant 5: a kept record is only closed (the next session opens it again); any other
    // is forgotten.
    resetCommunication: function (node) {
      var record = node.data && node.data.device;
      if (kept(node, record)) Driver.exchange(record, EXCHANGE_WAIT_MS, function () { record.xcpLayer.close(); });
      else forget(node, record);
    },

    close: function (node) {
      var record = node.data && node.data.device;
      if (record && record.xcpLayer) Driver.exchange(record, SHUTOFF_WAIT_MS, function () { record.xcpLayer.close(); });
    }
  };
  return driver;
})();
