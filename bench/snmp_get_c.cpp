// snmp_get_c.cpp: the C++ side of snmp_bench.py: SNMPv1 GETs of sysUpTime.0 per second through
// Net-SNMP's synchronous single-session API, the same request the script side sends with
// Snmp.getOID. Prints "c <requests per second> <count>" for the best of `rounds` rounds.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  init_snmp("snmpapp");
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = argv[1];
  s.version = SNMP_VERSION_1;
  s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
  s.community_len = 6;
  void* h = snmp_sess_open(&s);
  if (!h) return 2;
  oid name[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  double best = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
      netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
      snmp_add_null_var(pdu, name, 9);
      netsnmp_pdu* answer = nullptr;
      if (snmp_sess_synch_response(h, pdu, &answer) != STAT_SUCCESS || !answer) return 3;
      snmp_free_pdu(answer);
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (count / sec > best) best = count / sec;
  }
  snmp_sess_close(h);
  std::printf("c %.0f %d\n", best, count);
  return 0;
}
