// fault_vfs.cpp: the db.full fault shim (see fault_vfs.h). Every file SQLite opens through the
// shim (database, journal, WAL) is a FaultFile: the shim's header followed by the real file of
// the default VFS, to which every method is passed on; xWrite first asks the fault plan.
// The shim copies the default VFS's record (so its pAppData and other methods stay the real
// ones) and replaces the file size, the name and xOpen.
#include "fault_vfs.h"

#include <sqlite3.h>

#include "mjs_fault.h"

namespace {

struct FaultFile {
  sqlite3_file base;   // what SQLite sees: pMethods = one of kMethods
  sqlite3_file* real;  // the default VFS's file, stored right after this header
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gShim;
sqlite3_io_methods gMethods[4];  // by the real file's iVersion (1-3)

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int fileClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), buf, n, at);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (mjsfault::fails(mjsfault::kDbFull)) return SQLITE_FULL;  // fault point
  return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int fileSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int fileLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int fileCheckLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int fileDevice(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fileFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), at, n, p);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->base.pMethods = nullptr;
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
  const sqlite3_io_methods* m = ff->real->pMethods;
  if (m) ff->base.pMethods = &gMethods[m->iVersion < 1 ? 1 : m->iVersion > 3 ? 3 : m->iVersion];
  return rc;
}

}  // namespace

void installFaultVfs() {
  if (gReal || !mjsfault::armed(mjsfault::kDbFull)) return;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return;
  for (int v = 1; v <= 3; v++) {
    gMethods[v] = {v,           fileClose,     fileRead,      fileWrite,      fileTruncate,  fileSync,
                   fileSize,    fileLock,      fileUnlock,    fileCheckLock,  fileControl,   fileSectorSize,
                   fileDevice,  fileShmMap,    fileShmLock,   fileShmBarrier, fileShmUnmap,  fileFetch,
                   fileUnfetch};
  }
  gShim = *base;
  gShim.szOsFile = static_cast<int>(sizeof(FaultFile)) + base->szOsFile;
  gShim.zName = "rk2fault";
  gShim.pNext = nullptr;
  gShim.xOpen = shimOpen;
  gReal = base;
  sqlite3_vfs_register(&gShim, 1);
}
