#pragma once

// The connection record as the rest of the client may name it: an opaque
// handle. Its definition (connection/connection_record.h) is private to this folder, so
// code elsewhere can pass the handle to this folder's calls but can neither
// lock the record nor read its fields; it reads the published view
// (connection_view.h) instead.

namespace qm {

struct ConnectionRecord;
class ConnectionRecordLock;

}  // namespace qm
