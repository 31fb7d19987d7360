// msnmp.cpp: the SNMP module (bin/msnmp.so): the script class Snmp, a synchronous SNMP manager
// session towards one agent (SNMPv1, SNMPv2c, SNMPv3 with user-based security) with get,
// get-next, walk and set, over Net-SNMP's single-session API. The protocol engine is Net-SNMP;
// this file holds the script glue: parameters, value texts and error texts. Beyond get, get-next,
// walk and set, getOIDs reads many OIDs in few requests (the drivers' summaries), and the class
// function resolve gives the IPv4 address of a host name (the drivers' System.IPAddress).
// scripts/libs/core/snmp.js loads it and adds getOIDValue.
//
// Terms. A *session* is one Net-SNMP single session (class Session), shared by the object's
// record and by every call running on it, so close() or the finaliser never frees a session
// a call still waits on.
//
// Invariants.
//  1. Every network wait (the SNMPv3 engine probe, each request) runs with the engine request
//     released; nothing in those scopes touches the engine.
//  2. Requests of one session are serialised by its own lock; sessions of different objects
//     run at the same time. Library state shared by all sessions (the USM user list, the OID
//     parser) is only changed under gLibraryLock; requests in flight read the user list as
//     invariant 7 allows.
//  3. Values are untrusted: every value is converted within its announced length, an OCTET
//     STRING gives at most kMaxStringChars characters, an OID is printed from its numbers.
//  4. A walk ends: each returned OID must be strictly greater than the one before (else the
//     walk fails), and it collects at most kWalkLimit variables unless the caller asks fewer.
//  5. OIDs are always printed as numeric dotted text with a leading dot, never through the MIB.
//  6. A session hears only its agent: its UDP socket is connected to the agent's address.
//  7. Every SNMPv3 request is signed, checked and decrypted with the keys of its own session's
//     pass phrases (see "SNMPv3 users" below); a user record is never freed while a request
//     that may still read it is in flight.
//  8. The library's own log never reaches the process's standard output or error: its messages
//     are kept for the thread whose call produced them and given to the script with the error
//     of that call (see "The library's messages" below).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "mjs.h"
#include "mjs_util.h"

// Exported by libnetsnmp 5.9 (snmp_api.c) though its headers do not declare it.
extern "C" int snmpv3_engineID_probe(struct session_list* slp, netsnmp_session* in_session);

namespace {

std::mutex gLibraryLock;  // invariant 2

// ---- tables ---------------------------------------------------------------------------------

constexpr double kDefaultTimeoutMs = 10000;
constexpr int kDefaultRetries = 1;
constexpr int kMaxStringChars = 499;     // OCTET STRING texts are cut there
constexpr double kNoLimit = 2147483647;  // walk's maxRequest when absent
constexpr int kWalkLimit = 100000;       // invariant 4: a walk never collects more (a MIB tree this
                                         // large would take minutes; an agent that never ends would not)

// Authentication protocols: the spellings users type (compared without case) -> the protocol.
struct AuthMethod {
  const char* name;  // stored in the object's authMethod
  oid* protocol;
  size_t length;
  const char* spellings[4];
};
const AuthMethod kAuthMethods[] = {
    {"MD5", usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN, {"MD5", "HMAC-MD5", "HMACMD5", nullptr}},
    {"SHA1", usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN, {"SHA1", "SHA", "SHA-1", "HMAC-SHA"}},
};
struct PrivMethod {
  const char* name;  // stored in the object's privMethod
  oid* protocol;
  size_t length;
  const char* spellings[4];
};
const PrivMethod kPrivMethods[] = {
    {"DES", usmDESPrivProtocol, USM_PRIV_PROTO_DES_LEN, {"DES", "DES-CBC", "CBC-DES", nullptr}},
    {"AES", usmAESPrivProtocol, USM_PRIV_PROTO_AES_LEN, {"AES", "AES128", "AES-128", "AES-CFB"}},
};

template <class Row, size_t N>
const Row* methodNamed(const Row (&rows)[N], const std::string& text) {
  for (const Row& row : rows)
    for (const char* s : row.spellings)
      if (s && strcasecmp(s, text.c_str()) == 0) return &row;
  return nullptr;
}

const char kOpenUsage[] = "Snmp.open(<params>)";
const char kGetUsage[] = "Snmp.getOID(<requestOid>)";
const char kGetNextUsage[] = "Snmp.getNextOID(<requestOid>)";
const char kWalkUsage[] = "Snmp.walk(<requestOid>, [maxRequest]>)";
const char kSetUsage[] = "Snmp.setOID(<requestOid>, <type>, <value>)";
const char kGetManyUsage[] = "Snmp.getOIDs(<requestOids>)";
const char kResolveUsage[] = "Snmp.resolve(<hostName>)";
constexpr size_t kManyPerRequest = 32;  // variables per GET of getOIDs (a PDU well under 1,500 bytes)
constexpr jsuint kManyMax = 1000;

// ---- the library's messages (invariant 8) ----------------------------------------------------
//
// Net-SNMP tells some causes only through its log (snmp_log): an answer whose digest does not
// check ("Authentication failed for <user>"), a host it cannot resolve, a message it cannot
// parse. Without a handler of the application's, the library writes them raw to standard error
// (which a console or a service manager shows as the agent's output) at every request. The
// module registers a callback handler at its start instead: a message is kept for the thread
// whose library call produced it (every call of the library here runs on the script's thread,
// with the engine request released), and the call that fails adds the messages to its error
// text, so the script sees the cause with the failure and logs it. A call that succeeds drops
// them. Debug messages (only produced when the library's debugging is on) are not kept.

constexpr size_t kLibraryMessagesMax = 600;  // characters kept per call
thread_local std::string tLibraryMessages;

int keepLibraryMessage(int, int, void* message, void*) {
  const auto* m = static_cast<const struct snmp_log_message*>(message);
  if (!m || !m->msg || m->priority > LOG_INFO) return SNMPERR_SUCCESS;
  std::string text(m->msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() || tLibraryMessages.size() >= kLibraryMessagesMax) return SNMPERR_SUCCESS;
  if (!tLibraryMessages.empty()) tLibraryMessages += "; ";
  tLibraryMessages += text.substr(0, kLibraryMessagesMax - std::min(kLibraryMessagesMax, tLibraryMessages.size()));
  return SNMPERR_SUCCESS;
}

// The messages kept since the last call (which are forgotten), as " (Net-SNMP: ...)" to end an
// error text, or "" when there are none.
std::string takeLibraryMessages() {
  std::string text;
  if (!tLibraryMessages.empty()) text = " (Net-SNMP: " + tLibraryMessages + ")";
  tLibraryMessages.clear();
  return text;
}

// ---- sessions -------------------------------------------------------------------------------

// What a session's last SNMPv3 request found (see "SNMPv3 users"): the record it was let in
// with, and the count of records unlinked or freed at that moment; the same record with no
// record unlinked since still fits (records are never changed in place).
struct UserCheck {
  std::string key;  // the slot key, once the engine ID is known
  const struct usmUser* record = nullptr;
  uint64_t removals = 0;
};

class Session {
 public:
  explicit Session(void* handle) : handle_(handle) {}
  ~Session() {
    std::lock_guard<std::mutex> library(gLibraryLock);
    snmp_sess_close(handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void* handle() const { return handle_; }
  std::mutex& lock() { return lock_; }
  UserCheck& userCheck() { return check_; }  // under lock()

 private:
  void* handle_;
  std::mutex lock_;
  UserCheck check_;
};

// ---- SNMPv3 users ---------------------------------------------------------------------------
//
// How the library keeps SNMPv3 keys. Net-SNMP (5.9) signs, checks and decrypts every SNMPv3
// message with the keys of the *user record* of the message's engine ID and user name, looked
// up in one list for the whole process (usm_get_user) while the message is built and again
// when the answer is parsed, without any lock. The engine ID is probed by the first request of
// a session (snmpv3_engineID_probe, inside the send), which then makes the record when there is
// none (usm_create_user_from_session) but, when there is one, only fills what it lacks: the
// session's own keys are ignored. So, left alone, a wrong pass phrase works after a right one
// (the cached keys answer) and a right one keeps failing after a wrong one; and the record is
// made or changed by whichever thread probes, while others read the list. This version has no
// session flag that makes a session keep a user of its own (later versions add one), and
// usm_remove_user/usm_free_user on a record another thread is reading frees it under its feet.
//
// The form kept here:
//  - open sets SNMP_FLAGS_USER_CREATED, so the library never makes or changes a record; the
//    session keeps its pass phrases' master keys (Ku) and protocols in its own copy of the
//    session.
//  - the first request of a session probes the engine ID itself, before its own message is
//    made (the probe reads the list only: its empty user name is put in first, under
//    gLibraryLock).
//  - every SNMPv3 request holds a UserInUse for its whole exchange. Entering, under
//    gLibraryLock, it looks the record up and checks that it *fits* the session (the same
//    protocols, and localized keys equal to the session's Ku localized for the engine, at the
//    session's level). A record that fits is shared by any number of requests. A record that
//    does not fit (or none) is replaced by one made from the session (usm_create_user_from_
//    session), but only when no request of that engine and name is in flight; until then the
//    request waits, and newcomers whose record fits wait behind it too, so that a change is
//    not starved.
//  - a replaced record is unlinked at once (before its successor is added: usm_add_user frees
//    an entry of the same engine and name that it finds) but freed only once every request
//    that entered before the change has left (epochs), since the library may still be reading
//    it; an unlinked record keeps its own links until then.
//  - clearUSMUserList holds new requests back, waits for those in flight, then frees every
//    record and the engine times.
// Invariant: a record that a request in flight was let in with is neither changed nor freed
// until that request leaves; the list is changed under gLibraryLock only.
// A request in flight reads the list while another thread changes it under gLibraryLock: a
// record is linked fully made (usm_add_user sets its own links before its neighbours'), so the
// reader finds it or not. Not chosen: all of the library's message work under gLibraryLock
// (our own wait loop instead of snmp_sess_synch_response), which would copy the library's
// resend and report handling for no gain in what a request reads.
// Left as the library has it: the engine times (lcd_time) are recorded by any request's
// answer without a lock, as before.

struct UserSlot {  // the requests of one engine ID and user name
  int inFlight = 0;  // requests let in, using the record as it is
  int waiting = 0;   // requests waiting for the record to be replaced
  int present = 0;   // threads holding a reference to this slot (it is erased at 0)
};

struct UserRegistry {
  std::condition_variable changed;         // with gLibraryLock
  std::map<std::string, UserSlot> slots;   // by slotKey
  uint64_t epoch = 0;                      // bumped by every record unlinked
  uint64_t removals = 0;                   // records unlinked or freed so far
  std::map<uint64_t, int> inFlightByEpoch; // requests in flight by the epoch they entered at
  std::vector<std::pair<uint64_t, struct usmUser*>> retired;  // unlinked at epoch, not freed yet
  int clearing = 0;                        // clearUSMUserList calls waiting for quiet
};
UserRegistry gUsers;  // under gLibraryLock

std::string slotKey(const netsnmp_session* ss) {
  return std::to_string(ss->securityEngineIDLen) + ":" +
         std::string(reinterpret_cast<const char*>(ss->securityEngineID), ss->securityEngineIDLen) +
         std::string(ss->securityName ? ss->securityName : "", ss->securityNameLen);
}

// Whether `key` (a localized key held by a record) starts with the session's master key `ku`
// localized for its engine (a record may hold a key extended beyond that).
bool sameLocalizedKey(const netsnmp_session* ss, const u_char* ku, size_t kuLength, const u_char* key,
                      size_t keyLength) {
  u_char local[USM_LENGTH_KU_HASHBLOCK];
  size_t length = sizeof local;
  if (!key || kuLength == 0 ||
      generate_kul(ss->securityAuthProto, static_cast<u_int>(ss->securityAuthProtoLen), ss->securityEngineID,
                   ss->securityEngineIDLen, ku, kuLength, local, &length) != SNMPERR_SUCCESS)
    return false;
  const bool same = keyLength >= length && std::memcmp(key, local, length) == 0;
  explicit_bzero(local, sizeof local);
  return same;
}

bool sameProtocol(const oid* a, size_t aLength, const oid* b, size_t bLength) {
  return a && b && snmp_oid_compare(a, aLength, b, bLength) == 0;
}

// Whether the library's record `user` signs and decrypts as the session `ss` must.
bool userFits(const struct usmUser* user, const netsnmp_session* ss) {
  if (!user) return false;
  if (ss->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV &&
      (!sameProtocol(user->authProtocol, user->authProtocolLen, ss->securityAuthProto, ss->securityAuthProtoLen) ||
       !sameLocalizedKey(ss, ss->securityAuthKey, ss->securityAuthKeyLen, user->authKey, user->authKeyLen)))
    return false;
  if (ss->securityLevel >= SNMP_SEC_LEVEL_AUTHPRIV &&
      (!sameProtocol(user->privProtocol, user->privProtocolLen, ss->securityPrivProto, ss->securityPrivProtoLen) ||
       !sameLocalizedKey(ss, ss->securityPrivKey, ss->securityPrivKeyLen, user->privKey, user->privKeyLen)))
    return false;
  return true;
}

// Frees the unlinked records that no request in flight can still be reading.
void freeRetiredUsers() {
  const uint64_t oldest = gUsers.inFlightByEpoch.empty() ? UINT64_MAX : gUsers.inFlightByEpoch.begin()->first;
  auto& retired = gUsers.retired;
  for (size_t i = 0; i < retired.size();) {
    if (retired[i].first < oldest) {
      usm_free_user(retired[i].second);
      retired[i] = retired.back();
      retired.pop_back();
    } else {
      ++i;
    }
  }
}

void retireUser(struct usmUser* user) {
  usm_remove_user(user);
  ++gUsers.removals;
  gUsers.retired.emplace_back(gUsers.epoch++, user);
  freeRetiredUsers();
}

// Replaces the record of the session's engine and name (`old`, may be NULL) by one made from
// the session's own keys.
void installUser(netsnmp_session* ss, struct usmUser* old) {
  if (old) retireUser(old);
  ss->flags &= ~SNMP_FLAGS_USER_CREATED;
  usm_create_user_from_session(ss);
  ss->flags |= SNMP_FLAGS_USER_CREATED;
}

// The record of the empty user name that the engine probe sends with, as the library's probe
// makes it when it lacks (under gLibraryLock).
void ensureProbeUser() {
  char empty[] = "";
  if (usm_get_user(nullptr, 0, empty)) return;
  struct usmUser* user = usm_create_user();
  if (!user) return;
  user->name = strdup(empty);
  user->secName = strdup(empty);
  if (!user->name || !user->secName) {
    usm_free_user(user);
    return;
  }
  usm_add_user(user);
}

// Holds the record of a SNMPv3 session's engine and name for one exchange (see above); does
// nothing for SNMPv1 and SNMPv2c. Made with the session's own lock held and the engine request
// released; ready() is false when the engine ID could not be probed (snmp_sess_error tells
// why). While it reads the list (the probe, the exchange) the thread is counted in
// inFlightByEpoch; while it waits for its turn it is not.
class UserInUse {
 public:
  UserInUse(void* handle, UserCheck& check) : ss_(snmp_sess_session(handle)) {
    if (!ss_ || ss_->version != SNMP_VERSION_3) {
      ss_ = nullptr;
      return;
    }
    std::unique_lock<std::mutex> library(gLibraryLock);
    if (ss_->securityEngineIDLen == 0 && !probe(handle, library)) {
      ss_ = nullptr;
      ready_ = false;
      return;
    }
    if (check.key.empty()) check.key = slotKey(ss_);
    key_ = &check.key;
    UserSlot& slot = gUsers.slots[*key_];
    ++slot.present;
    bool counted = false;
    for (;;) {
      if (counted) --slot.waiting;
      counted = false;
      if (gUsers.clearing == 0) {
        struct usmUser* user = usm_get_user(ss_->securityEngineID, ss_->securityEngineIDLen, ss_->securityName);
        const bool fits = (user && user == check.record && check.removals == gUsers.removals) || userFits(user, ss_);
        if (fits && slot.waiting == 0) {
          check.record = user;
          break;
        }
        if (!fits && slot.inFlight == 0) {
          installUser(ss_, user);
          check.record = usm_get_user(ss_->securityEngineID, ss_->securityEngineIDLen, ss_->securityName);
          break;
        }
        if (!fits) {
          ++slot.waiting;
          counted = true;
        }
      }
      gUsers.changed.wait(library);
    }
    check.removals = gUsers.removals;
    ++slot.inFlight;
    enter();
  }
  ~UserInUse() {
    if (!ss_) return;
    std::lock_guard<std::mutex> library(gLibraryLock);
    auto slot = gUsers.slots.find(*key_);
    --slot->second.inFlight;
    if (--slot->second.present == 0) gUsers.slots.erase(slot);
    leave();
  }
  UserInUse(const UserInUse&) = delete;
  UserInUse& operator=(const UserInUse&) = delete;
  bool ready() const { return ready_; }

 private:
  void enter() {  // under gLibraryLock
    epoch_ = gUsers.epoch;
    ++gUsers.inFlightByEpoch[epoch_];
  }
  void leave() {  // under gLibraryLock
    auto counted = gUsers.inFlightByEpoch.find(epoch_);
    if (--counted->second == 0) gUsers.inFlightByEpoch.erase(counted);
    freeRetiredUsers();
    gUsers.changed.notify_all();
  }

  // Finds the session's engine ID (a network wait, with gLibraryLock released); false when the
  // agent gave none.
  bool probe(void* handle, std::unique_lock<std::mutex>& library) {
    gUsers.changed.wait(library, [] { return gUsers.clearing == 0; });
    ensureProbeUser();
    enter();
    library.unlock();
    const bool found = snmpv3_engineID_probe(static_cast<struct session_list*>(handle), ss_) != 0;
    library.lock();
    leave();
    return found && ss_->securityEngineIDLen != 0;
  }

  netsnmp_session* ss_;
  bool ready_ = true;
  const std::string* key_ = nullptr;  // the session's UserCheck::key
  uint64_t epoch_ = 0;
};

struct Record {  // the native record of one Snmp object, freed by the finaliser
  std::shared_ptr<Session> session;
  std::string address;  // for messages
};

using SnmpClass = mjs::PrivateClass<Record>;

// ---- OIDs and values ------------------------------------------------------------------------

// Numeric dotted text (leading dot optional) -> numbers; false when it is not such text.
bool parseNumericOid(const std::string& text, oid* out, size_t* length) {
  size_t n = 0, i = text.size() > 0 && text[0] == '.' ? 1 : 0;
  if (i >= text.size()) return false;
  while (i < text.size()) {
    if (n >= MAX_OID_LEN || !isdigit(static_cast<unsigned char>(text[i]))) return false;
    uint64_t v = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++i;
    }
    out[n++] = static_cast<oid>(v);
    if (i < text.size() && (text[i] != '.' || i + 1 == text.size())) return false;
    if (i < text.size()) ++i;
  }
  *length = n;
  return true;
}

// Any OID text: numeric first, else the library's parser (names), under the library lock.
bool parseOid(const std::string& text, oid* out, size_t* length) {
  if (parseNumericOid(text, out, length)) return true;
  std::lock_guard<std::mutex> library(gLibraryLock);
  *length = MAX_OID_LEN;
  return read_objid(text.c_str(), out, length) != 0;
}

std::string oidText(const oid* name, size_t length) {  // invariant 5
  std::string s;
  char part[24];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(part, sizeof part, ".%" PRIu64, static_cast<uint64_t>(name[i]));
    s += part;
  }
  return s;
}

// The text of a variable's value (table of the class doc); false when its type has none.
bool valueText(const netsnmp_variable_list* v, std::string* out) {
  char text[64];
  switch (v->type) {
    case ASN_INTEGER:
      std::snprintf(text, sizeof text, "%ld", *v->val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:  // unsigned 32 bits (ASN_UNSIGNED is the same tag)
      std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(*v->val.integer & 0xFFFFFFFFul));
      break;
    case ASN_TIMETICKS:
      std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(*v->val.integer & 0xFFFFFFFFul) / 100);
      break;
    case ASN_COUNTER64: {
      if (v->val_len < sizeof(struct counter64)) return false;
      uint64_t value = (static_cast<uint64_t>(v->val.counter64->high & 0xFFFFFFFFul) << 32) |
                       (v->val.counter64->low & 0xFFFFFFFFul);
      std::snprintf(text, sizeof text, "%" PRIu64, value);
      break;
    }
    case ASN_IPADDRESS:
      if (v->val_len < 4) return false;
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", v->val.string[0], v->val.string[1], v->val.string[2],
                    v->val.string[3]);
      break;
    case ASN_OCTET_STR: {
      size_t n = 0;
      const size_t limit = std::min(v->val_len, static_cast<size_t>(kMaxStringChars));
      while (n < limit && v->val.string[n] != 0) ++n;
      out->assign(reinterpret_cast<const char*>(v->val.string), n);
      return true;
    }
    case ASN_OBJECT_ID:
      *out = oidText(v->val.objid, v->val_len / sizeof(oid));
      return true;
    default:
      return false;
  }
  *out = text;
  return true;
}

bool isException(const netsnmp_variable_list* v) {
  return v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE || v->type == SNMP_ENDOFMIBVIEW;
}

// ---- requests -------------------------------------------------------------------------------

// The outcome of one request: the answer PDU (owned) or the error text.
struct Answer {
  netsnmp_pdu* pdu = nullptr;
  std::string error;
  ~Answer() {
    if (pdu) snmp_free_pdu(pdu);
  }
};

// Sends `pdu` (consumed) on the session and waits for the answer; run with the request
// released. `prefixes`: texts of {no answer PDU, time-out, other failure}.
void exchange(Session& session, netsnmp_pdu* pdu, const char* const prefixes[3], Answer* answer) {
  std::lock_guard<std::mutex> hold(session.lock());
  tLibraryMessages.clear();  // invariant 8: this request's messages only
  UserInUse user(session.handle(), session.userCheck());  // invariant 7
  int status = STAT_ERROR;
  if (user.ready())
    status = snmp_sess_synch_response(session.handle(), pdu, &answer->pdu);
  else
    snmp_free_pdu(pdu);
  if (status == STAT_SUCCESS && answer->pdu) {
    if (answer->pdu->errstat == SNMP_ERR_NOERROR) tLibraryMessages.clear();
    return;  // an error status keeps them for the caller's error text
  }
  const char* prefix = status == STAT_SUCCESS ? prefixes[0] : status == STAT_TIMEOUT ? prefixes[1] : prefixes[2];
  int libErr = 0, sysErr = 0;
  char* libText = nullptr;
  snmp_sess_error(session.handle(), &sysErr, &libErr, &libText);
  char text[512];
  std::snprintf(text, sizeof text, "%s - %d %d %s", prefix, libErr, sysErr, libText ? libText : "");
  std::free(libText);
  answer->error = text + takeLibraryMessages();
}

const char* const kGetPrefixes[3] = {"No response", "Timeout", "Status error"};
const char* const kNextPrefixes[3] = {"No response", "Timeout", "Bad status"};

// The object's session, or NULL with "SNMP Layer not initialized" reported.
std::shared_ptr<Session> sessionFor(JSContext* cx, JSObject* obj) {
  Record* record = SnmpClass::of(cx, obj);
  if (!record || !record->session) {
    mjs::fail(cx, "SNMP Layer not initialized");
    return nullptr;
  }
  return record->session;
}

JSObject* resultRecord(JSContext* cx, const std::string& name, const std::string& value) {
  return mjs::record(cx, {{"oid", mjs::bytesValue(cx, name)}, {"value", mjs::bytesValue(cx, value)}});
}

// getOID and getNextOID.
JSBool singleRequest(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval, bool next) {
  mjs::Args a(cx, argc, argv, next ? kGetNextUsage : kGetUsage);
  if (!a.need(1)) return JS_FALSE;
  std::string text = a.bytes(0);
  std::shared_ptr<Session> session = sessionFor(cx, obj);
  if (!session) return JS_FALSE;
  oid name[MAX_OID_LEN];
  size_t length = 0;
  if (!parseOid(text, name, &length)) return mjs::fail(cx, "read_objid failed (%s)", text.c_str());
  netsnmp_pdu* pdu = snmp_pdu_create(next ? SNMP_MSG_GETNEXT : SNMP_MSG_GET);
  if (!pdu) return mjs::fail(cx, "snmp_pdu_create failed (%s)", text.c_str());
  snmp_add_null_var(pdu, name, length);
  Answer answer;
  mjs::unlocked(cx, [&] {
    exchange(*session, pdu, next ? kNextPrefixes : kGetPrefixes, &answer);
    session.reset();  // a close() meanwhile takes effect here, unlocked
  });
  if (!answer.error.empty()) return mjs::fail(cx, "%s", answer.error.c_str());
  netsnmp_pdu* r = answer.pdu;
  if (r->errstat == SNMP_ERR_NOERROR) {
    std::string value;
    if (!r->variables || !valueText(r->variables, &value)) return mjs::fail(cx, "getAnswer error");
    *rval = OBJECT_TO_JSVAL(resultRecord(cx, oidText(r->variables->name, r->variables->name_length), value));
    return JS_TRUE;
  }
  if (next && r->errstat == SNMP_ERR_NOSUCHNAME) return mjs::fail(cx, "No more OID");
  std::string error = snmp_errstring(static_cast<int>(r->errstat)) + takeLibraryMessages();
  return mjs::fail(cx, "%s", error.c_str());
}

JSBool snmpGetOID(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  return singleRequest(cx, obj, argc, argv, rval, false);
}

JSBool snmpGetNextOID(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  return singleRequest(cx, obj, argc, argv, rval, true);
}

// getOIDs(oids): the values of several OIDs in as few GET requests as the agent allows (up to
// kManyPerRequest variables each): an array in the order asked, each {oid, value} or null when
// the agent has no such object (SNMPv1 noSuchName: the variable is dropped and the rest asked
// again; SNMPv2c/v3 exception values) or its value has no text. A time-out or another failure
// throws the texts of getOID. An agent answering tooBig is asked fewer variables at a time.
JSBool snmpGetOIDs(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kGetManyUsage);
  JSObject* list = a.object(0);
  jsuint count = 0;
  if (!list || !mjs::table()->JS_GetArrayLength(cx, list, &count)) return a.usageError();
  if (count > kManyMax) return mjs::fail(cx, "Snmp.getOIDs: more than %d OIDs", kManyMax);
  std::vector<std::vector<oid>> names(count);
  for (jsuint i = 0; i < count; ++i) {
    jsval element = JSVAL_VOID;
    mjs::table()->JS_GetElement(cx, list, static_cast<jsint>(i), &element);
    std::string text(mjs::Args::bytesOf(cx, element));
    oid name[MAX_OID_LEN];
    size_t length = 0;
    if (!parseOid(text, name, &length)) return mjs::fail(cx, "read_objid failed (%s)", text.c_str());
    names[i].assign(name, name + length);
  }
  std::shared_ptr<Session> session = sessionFor(cx, obj);
  if (!session) return JS_FALSE;
  std::vector<int> found(count, 0);  // 1: answered with a value
  std::vector<std::pair<std::string, std::string>> values(count);
  std::string error;
  mjs::unlocked(cx, [&] {
    size_t perRequest = kManyPerRequest;
    for (size_t start = 0; start < count && error.empty();) {
      std::vector<size_t> pending;
      for (size_t i = start; i < count && pending.size() < perRequest; ++i) pending.push_back(i);
      const size_t next = pending.back() + 1;
      bool retryChunk = false;
      while (!pending.empty() && error.empty()) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        if (!pdu) {
          error = "snmp_pdu_create failed";
          break;
        }
        for (size_t i : pending) snmp_add_null_var(pdu, names[i].data(), names[i].size());
        Answer answer;
        exchange(*session, pdu, kGetPrefixes, &answer);
        if (!answer.error.empty()) {
          error = answer.error;
          break;
        }
        netsnmp_pdu* r = answer.pdu;
        if (r->errstat == SNMP_ERR_NOERROR) {
          size_t k = 0;
          for (netsnmp_variable_list* v = r->variables; v && k < pending.size(); v = v->next_variable, ++k) {
            std::string value;
            if (isException(v) || !valueText(v, &value)) continue;
            found[pending[k]] = 1;
            values[pending[k]] = {oidText(v->name, v->name_length), value};
          }
          break;
        }
        if (r->errstat == SNMP_ERR_NOSUCHNAME && r->errindex >= 1 && static_cast<size_t>(r->errindex) <= pending.size()) {
          pending.erase(pending.begin() + (r->errindex - 1));  // SNMPv1: that one is absent
          continue;
        }
        if (r->errstat == SNMP_ERR_TOOBIG && pending.size() > 1) {
          perRequest = std::max<size_t>(1, pending.size() / 2);
          retryChunk = true;
          break;
        }
        error = snmp_errstring(static_cast<int>(r->errstat)) + takeLibraryMessages();
      }
      if (!retryChunk) start = next;
    }
    session.reset();
  });
  if (!error.empty()) return mjs::fail(cx, "%s", error.c_str());
  JSObject* array = mjs::table()->JS_NewArrayObject(cx, 0, nullptr);
  if (!array) return mjs::fail(cx, "Snmp.getOIDs: out of memory");
  *rval = OBJECT_TO_JSVAL(array);
  for (jsuint i = 0; i < count; ++i) {
    jsval element = found[i] ? OBJECT_TO_JSVAL(resultRecord(cx, values[i].first, values[i].second)) : JSVAL_NULL;
    mjs::table()->JS_SetElement(cx, array, static_cast<jsint>(i), &element);
  }
  return JS_TRUE;
}

// walk(oid, maxRequest): see invariant 4. The whole walk runs with the request released; the
// result array is made afterwards.
JSBool snmpWalk(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kWalkUsage);
  if (!a.need(1)) return JS_FALSE;
  std::string text = a.bytes(0);
  double asked = a.number(1, kNoLimit);
  std::shared_ptr<Session> session = sessionFor(cx, obj);
  if (!session) return JS_FALSE;
  oid root[MAX_OID_LEN];
  size_t rootLength = 0;
  if (!parseOid(text, root, &rootLength)) return mjs::fail(cx, "Error bad input oid %s", text.c_str());
  const bool limited = asked == asked && asked < kWalkLimit;  // the caller's bound is the smaller
  const long bound = limited ? static_cast<long>(asked < 0 ? 0 : asked) : kWalkLimit;

  std::vector<std::pair<std::string, std::string>> rows;
  std::string error;
  mjs::unlocked(cx, [&] {
    oid current[MAX_OID_LEN];
    size_t currentLength = rootLength;
    std::memcpy(current, root, rootLength * sizeof(oid));
    while (static_cast<long>(rows.size()) < bound || !limited) {
      if (!limited && static_cast<long>(rows.size()) >= bound) {
        error = "Walk of " + text + " stopped after " + std::to_string(kWalkLimit) + " variables";
        break;
      }
      netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
      if (!pdu) {
        error = "snmp_pdu_create failed (" + text + ")";
        break;
      }
      snmp_add_null_var(pdu, current, currentLength);
      Answer answer;
      exchange(*session, pdu, kNextPrefixes, &answer);
      if (!answer.error.empty()) {
        error = answer.error;
        break;
      }
      netsnmp_pdu* r = answer.pdu;
      if (r->errstat == SNMP_ERR_NOSUCHNAME) break;  // SNMPv1's end of the MIB
      if (r->errstat != SNMP_ERR_NOERROR) {
        error = snmp_errstring(static_cast<int>(r->errstat)) + takeLibraryMessages();
        break;
      }
      netsnmp_variable_list* v = r->variables;
      if (!v) {
        error = "getAnswer error when reading " + oidText(current, currentLength);
        break;
      }
      if (isException(v)) break;  // SNMPv2c/v3: end of the MIB view, or nothing there
      if (v->name_length < rootLength || snmp_oid_compare(root, rootLength, v->name, rootLength) != 0) break;
      if (snmp_oid_compare(v->name, v->name_length, current, currentLength) <= 0) {
        error = "Walk of " + text + ": the agent returned " + oidText(v->name, v->name_length) +
                ", not after " + oidText(current, currentLength);
        break;
      }
      std::string name = oidText(v->name, v->name_length), value;
      if (!valueText(v, &value)) {
        error = "getAnswer error when reading " + name;
        break;
      }
      rows.emplace_back(name, value);
      currentLength = std::min(v->name_length, static_cast<size_t>(MAX_OID_LEN));
      std::memcpy(current, v->name, currentLength * sizeof(oid));
    }
    session.reset();
  });
  if (!error.empty()) return mjs::fail(cx, "%s", error.c_str());
  JSObject* array = mjs::table()->JS_NewArrayObject(cx, 0, nullptr);
  if (!array) return mjs::fail(cx, "Snmp.walk: out of memory");
  *rval = OBJECT_TO_JSVAL(array);  // keeps the array alive on the call's result slot
  for (size_t i = 0; i < rows.size(); ++i) {
    jsval element = OBJECT_TO_JSVAL(resultRecord(cx, rows[i].first, rows[i].second));
    mjs::table()->JS_SetElement(cx, array, static_cast<jsint>(i), &element);
  }
  return JS_TRUE;
}

// setOID(oid, type, value): true when the agent accepted the SET.
JSBool snmpSetOID(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kSetUsage);
  if (!a.need(3)) return JS_FALSE;
  std::string text = a.bytes(0), type = a.bytes(1), value = a.bytes(2);
  std::shared_ptr<Session> session = sessionFor(cx, obj);
  if (!session) return JS_FALSE;
  *rval = JSVAL_FALSE;
  oid name[MAX_OID_LEN];
  size_t length = 0;
  if (type.empty() || !parseOid(text, name, &length)) return JS_TRUE;
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
  if (!pdu) return JS_TRUE;
  int added;
  {
    std::lock_guard<std::mutex> library(gLibraryLock);  // the value parser may consult the MIB
    added = snmp_add_var(pdu, name, length, type[0], value.c_str());
  }
  if (added != 0) {
    snmp_free_pdu(pdu);
    return JS_TRUE;
  }
  Answer answer;
  mjs::unlocked(cx, [&] {
    exchange(*session, pdu, kGetPrefixes, &answer);
    session.reset();
  });
  *rval = BOOLEAN_TO_JSVAL(answer.error.empty() && answer.pdu->errstat == SNMP_ERR_NOERROR);
  return JS_TRUE;
}

// ---- open -----------------------------------------------------------------------------------

// Connects the session's UDP socket to its agent, so that the system drops datagrams from any
// other address or port (the library itself matches answers by request id only). The agent's
// address is the transport's remote address: a socket address (this library's UDP transports),
// or its SNMP-TARGET-MIB form (RFC 3419: 4 or 16 address octets and the port). Best effort: on
// any other transport nothing is done.
void connectToAgent(void* handle) {
  netsnmp_transport* t = snmp_sess_transport(handle);
  if (!t || t->sock < 0 || !t->remote || (t->flags & NETSNMP_TRANSPORT_FLAG_STREAM)) return;
  const unsigned char* r = static_cast<const unsigned char*>(t->remote);
  struct sockaddr_storage peer {};
  socklen_t length = 0;
  sa_family_t family = 0;
  if (t->remote_length >= static_cast<int>(sizeof(sa_family_t))) std::memcpy(&family, r, sizeof family);
  if (t->remote_length == static_cast<int>(sizeof(struct sockaddr_in)) && family == AF_INET) {
    length = sizeof(struct sockaddr_in);
    std::memcpy(&peer, r, length);
  } else if (t->remote_length == static_cast<int>(sizeof(struct sockaddr_in6)) && family == AF_INET6) {
    length = sizeof(struct sockaddr_in6);
    std::memcpy(&peer, r, length);
  } else if (t->remote_length == 6) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&peer);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, r, 4);
    std::memcpy(&sin->sin_port, r + 4, 2);
    length = sizeof *sin;
  } else if (t->remote_length == 18) {
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&peer);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, r, 16);
    std::memcpy(&sin6->sin6_port, r + 16, 2);
    length = sizeof *sin6;
  }
  if (length) ::connect(t->sock, reinterpret_cast<const struct sockaddr*>(&peer), length);
}

struct OpenParams {
  std::string address, name, authMethod, authPasswd, privMethod, privPasswd;
  bool hasAuthMethod = false, hasPrivMethod = false;
  double timeout = kDefaultTimeoutMs;
  int retries = kDefaultRetries;
  int version = 1;  // 1, 2 (v2c) or 3
  int secLevel = 0;
};

// The parameters of open; a string parameter undefined or null is absent.
void readParams(const mjs::Options& p, OpenParams* o) {
  p.bytes("ipAddress", &o->address);
  p.bytes("name", &o->name);
  double t = p.number("timeout", kDefaultTimeoutMs);
  o->timeout = t == t && t > 0 ? t : kDefaultTimeoutMs;
  double r = p.number("retries", kDefaultRetries);
  o->retries = r == r && r >= 0 && r <= 100 ? static_cast<int>(r) : kDefaultRetries;
  double level = p.number("secLevel", 0);
  o->secLevel = level == 1 || level == 2 ? static_cast<int>(level) : 0;
  o->hasAuthMethod = p.bytes("authMethod", &o->authMethod);
  bool hasAuthPasswd = p.bytes("authPasswd", &o->authPasswd);
  o->hasPrivMethod = p.bytes("privMethod", &o->privMethod);
  bool hasPrivPasswd = p.bytes("privPasswd", &o->privPasswd);
  double version = p.number("version", 0);
  if (version == 1 || version == 2 || version == 3)
    o->version = static_cast<int>(version);
  else
    o->version = o->secLevel == 0 && !o->hasAuthMethod && !hasAuthPasswd && !o->hasPrivMethod && !hasPrivPasswd ? 1 : 3;
}

void defineReadOnly(JSContext* cx, JSObject* obj, const char* key, jsval value) {
  mjs::table()->JS_DefineProperty(cx, obj, key, value, nullptr, nullptr, JSPROP_ENUMERATE | JSPROP_READONLY);
}

JSBool snmpOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kOpenUsage);
  JSObject* params = a.object(0);
  if (!params) return a.usageError();
  Record* record = SnmpClass::of(cx, obj);
  if (!record) return mjs::fail(cx, "SNMP Layer not initialized");
  OpenParams o;
  readParams(mjs::Options(cx, params), &o);
  if (record->session) {  // a session already open is closed first
    std::shared_ptr<Session> old;
    old.swap(record->session);
    mjs::unlocked(cx, [&] { old.reset(); });
  }
  if (o.address.empty()) return mjs::fail(cx, "Snmp.open: 'ipAddress' parameter is mandatory.");
  if (o.name.empty()) return mjs::fail(cx, "Snmp.open: 'name' parameter is mandatory.");
  defineReadOnly(cx, obj, "ipAddress", mjs::bytesValue(cx, o.address));
  defineReadOnly(cx, obj, "name", mjs::bytesValue(cx, o.name));
  defineReadOnly(cx, obj, "timeout", mjs::numberValue(cx, o.timeout));
  defineReadOnly(cx, obj, "version", mjs::numberValue(cx, o.version));
  defineReadOnly(cx, obj, "secLevel", mjs::numberValue(cx, o.secLevel));
  defineReadOnly(cx, obj, "authMethod", JSVAL_VOID);  // set below when they apply
  defineReadOnly(cx, obj, "privMethod", JSVAL_VOID);

  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = const_cast<char*>(o.address.c_str());
  s.timeout = static_cast<long>(o.timeout * 1000);
  s.retries = o.retries;
  u_char authKey[USM_AUTH_KU_LEN], privKey[USM_PRIV_KU_LEN];
  if (o.version != 3) {
    s.version = o.version == 2 ? SNMP_VERSION_2c : SNMP_VERSION_1;
    s.community = reinterpret_cast<u_char*>(const_cast<char*>(o.name.c_str()));
    s.community_len = o.name.size();
  } else {
    s.version = SNMP_VERSION_3;
    s.flags |= SNMP_FLAGS_USER_CREATED;  // the user record is made per request (invariant 7)
    s.securityModel = SNMP_SEC_MODEL_USM;
    s.securityName = const_cast<char*>(o.name.c_str());
    s.securityNameLen = o.name.size();
    s.securityLevel = o.secLevel == 2 ? SNMP_SEC_LEVEL_AUTHPRIV
                      : o.secLevel == 1 ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                        : SNMP_SEC_LEVEL_NOAUTH;
    if (o.secLevel >= 1) {
      if (o.authPasswd.empty()) return mjs::fail(cx, "Snmp.open: authentication key must be provided");
      const AuthMethod* auth = o.hasAuthMethod ? methodNamed(kAuthMethods, o.authMethod) : &kAuthMethods[0];
      if (!auth) return mjs::fail(cx, "Snmp.open: unknown authentication method '%s' (MD5 or SHA1)", o.authMethod.c_str());
      defineReadOnly(cx, obj, "authMethod", mjs::bytesValue(cx, auth->name));
      s.securityAuthProto = auth->protocol;
      s.securityAuthProtoLen = auth->length;
      s.securityAuthKeyLen = USM_AUTH_KU_LEN;
      if (generate_Ku(auth->protocol, static_cast<u_int>(auth->length),
                      reinterpret_cast<const u_char*>(o.authPasswd.data()), o.authPasswd.size(), authKey,
                      &s.securityAuthKeyLen) != SNMPERR_SUCCESS)
        return mjs::fail(cx, "Snmp.open: failed to set authentication key");
      std::memcpy(s.securityAuthKey, authKey, s.securityAuthKeyLen);
      if (o.secLevel == 2) {
        if (o.privPasswd.empty()) return mjs::fail(cx, "Snmp.open: encryption key must be provided");
        const PrivMethod* priv = o.hasPrivMethod ? methodNamed(kPrivMethods, o.privMethod) : &kPrivMethods[0];
        if (!priv) return mjs::fail(cx, "Snmp.open: unknown privacy method '%s' (DES or AES)", o.privMethod.c_str());
        defineReadOnly(cx, obj, "privMethod", mjs::bytesValue(cx, priv->name));
        s.securityPrivProto = priv->protocol;
        s.securityPrivProtoLen = priv->length;
        s.securityPrivKeyLen = USM_PRIV_KU_LEN;
        if (generate_Ku(auth->protocol, static_cast<u_int>(auth->length),
                        reinterpret_cast<const u_char*>(o.privPasswd.data()), o.privPasswd.size(), privKey,
                        &s.securityPrivKeyLen) != SNMPERR_SUCCESS)
          return mjs::fail(cx, "Snmp.open: failed to set encryption key");
        std::memcpy(s.securityPrivKey, privKey, s.securityPrivKeyLen);
      }
    }
  }
  // Opening runs with the request released and under the library lock: the library may add to
  // its shared state there (this version probes the SNMPv3 engine at the first request, see
  // UserInUse).
  void* handle = nullptr;
  std::string why;
  mjs::unlocked(cx, [&] {
    std::lock_guard<std::mutex> library(gLibraryLock);
    tLibraryMessages.clear();
    handle = snmp_sess_open(&s);
    if (handle) connectToAgent(handle);
    if (!handle) {
      int libErr = 0, sysErr = 0;
      char* text = nullptr;
      snmp_error(&s, &sysErr, &libErr, &text);
      why = (text ? text : "") + takeLibraryMessages();
      std::free(text);
    }
    tLibraryMessages.clear();
  });
  if (!handle) return mjs::fail(cx, "Snmp.open: Open failed on %s (%s)", o.address.c_str(), why.c_str());
  record->session = std::make_shared<Session>(handle);
  record->address = o.address;
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSBool snmpClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Record* record = SnmpClass::of(cx, obj);
  std::shared_ptr<Session> session;
  if (record) session.swap(record->session);
  *rval = BOOLEAN_TO_JSVAL(session != nullptr);
  if (session) mjs::unlocked(cx, [&] { session.reset(); });
  return JS_TRUE;
}

// Snmp.clearUSMUserList(): forgets every SNMPv3 user and engine time the library keeps. New
// SNMPv3 requests wait meanwhile, and the records are freed once those in flight have left.
JSBool snmpClearUsers(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  mjs::unlocked(cx, [&] {
    std::unique_lock<std::mutex> library(gLibraryLock);
    ++gUsers.clearing;
    gUsers.changed.wait(library, [] { return gUsers.inFlightByEpoch.empty(); });
    struct usmUser* user;
    while ((user = usm_get_userList()) != nullptr) {
      usm_remove_user(user);
      usm_free_user(user);
      ++gUsers.removals;
    }
    freeRetiredUsers();
    free_etimelist();
    --gUsers.clearing;
    gUsers.changed.notify_all();
  });
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// Snmp.resolve(host): the first IPv4 address of `host` in dotted form, from the system's
// resolver (the same the library uses at open), with the engine request released; a dotted
// address gives itself. Throws "Snmp.resolve: cannot resolve '%s': %s" with the resolver's cause.
JSBool snmpResolve(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kResolveUsage);
  if (!a.need(1)) return JS_FALSE;
  std::string host = a.bytes(0), address, why;
  if (host.empty() || host.find('\0') != std::string::npos) return mjs::fail(cx, "Snmp.resolve: no host name");
  mjs::unlocked(cx, [&] {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
      why = rc == EAI_SYSTEM ? std::strerror(errno) : rc ? gai_strerror(rc) : "no address";
    } else {
      char text[INET_ADDRSTRLEN] = "";
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
      else why = std::strerror(errno);
    }
    if (found) freeaddrinfo(found);
  });
  if (address.empty()) return mjs::fail(cx, "Snmp.resolve: cannot resolve '%s': %s", host.c_str(), why.c_str());
  *rval = mjs::bytesValue(cx, address);
  return JS_TRUE;
}

JSBool snmpConstruct(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  if (!obj) return mjs::fail(cx, "Snmp: call it with new");
  if (SnmpClass::of(cx, obj)) return JS_TRUE;  // made twice: keep the first record
  auto record = std::make_unique<Record>();
  if (!SnmpClass::attach(cx, obj, record)) return mjs::fail(cx, "Snmp: the record could not be stored");
  return JS_TRUE;
}

JSFunctionSpec snmpMethods[] = {
    {"open", snmpOpen, 1, 0, 0},         {"close", snmpClose, 0, 0, 0},   {"getOID", snmpGetOID, 1, 0, 0},
    {"getNextOID", snmpGetNextOID, 1, 0, 0}, {"walk", snmpWalk, 2, 0, 0}, {"setOID", snmpSetOID, 3, 0, 0},
    {"getOIDs", snmpGetOIDs, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};
JSFunctionSpec snmpClassFunctions[] = {
    {"clearUSMUserList", snmpClearUsers, 0, 0, 0},
    {"resolve", snmpResolve, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) JSObject* classSnmp = nullptr;
}

extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);
  {
    std::lock_guard<std::mutex> library(gLibraryLock);
    // The agent's own configuration decides nothing here: no snmp.conf, no persistent files,
    // no MIB files (OIDs are numbers in and out).
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OID_OUTPUT_FORMAT, NETSNMP_OID_OUTPUT_NUMERIC);
    setenv("MIBS", "", 0);
    // Invariant 8: the library logs to keepLibraryMessage only (a handler of ours enabled, it
    // never falls back to standard error).
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, keepLibraryMessage, nullptr);
    snmp_disable_log();
    snmp_enable_calllog();
    init_snmp("snmpapp");
    tLibraryMessages.clear();
  }
  classSnmp = SnmpClass::init(cx, {"Snmp", snmpConstruct, 0, snmpMethods, snmpClassFunctions});
}
