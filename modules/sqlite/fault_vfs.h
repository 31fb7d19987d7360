// fault_vfs.h: the SQLite module's fault point db.full (see mjs_fault.h): a thin VFS over the
// default one, installed only when RK2_FAULTS names db.full, whose writes fail with SQLITE_FULL
// as the fault plan says, as on a full disk.
#pragma once

// Makes the shim SQLite's default VFS when RK2_FAULTS names db.full; otherwise does nothing.
// Idempotent; call before opening connections.
void installFaultVfs();
