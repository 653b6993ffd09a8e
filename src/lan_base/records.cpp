/*
 * Turns the records peers exchange into compact JSON text and reads them back. Writing builds an
 * ordered object, with nested records supplied by the *_fields helpers, and dumps it in one go.
 * Reading parses the text into a JsonNode tree, then walks it with a table of Field entries per
 * record, each binding a member name to a function that stores into the record being filled. A
 * Check is empty on success; otherwise it holds the first failure, which passes up unchanged until
 * finish makes a RecordError of it. A partly filled record is dropped, so callers get a whole
 * record or none.
 */
#include "lan_base/records.h"

#include <array>
#include <functional>
#include <span>

#include "base/shown_text.h"

namespace qm::lan {

// ---- Names ----

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::kDesktop: return "desktop";
    case DeviceType::kLaptop: return "laptop";
    case DeviceType::kPhone: return "phone";
    case DeviceType::kTablet: return "tablet";
    case DeviceType::kServer: return "server";
    case DeviceType::kTv: return "tv";
    case DeviceType::kUnknown: return "unknown";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "unknown";
}

// Matching is case-sensitive and cannot fail: "Phone" gives kUnknown, not an error. It is not an
// exact inverse of device_type_name, as "mobile" comes back out as "phone".
DeviceType device_type_from(std::string_view text) {
  if (text == "desktop") return DeviceType::kDesktop;
  if (text == "laptop") return DeviceType::kLaptop;
  if (text == "phone" || text == "mobile") return DeviceType::kPhone;
  if (text == "tablet") return DeviceType::kTablet;
  if (text == "server" || text == "headless") return DeviceType::kServer;
  if (text == "tv") return DeviceType::kTv;
  return DeviceType::kUnknown;
}

// Both spellings must stay the ones read_protocol accepts, or our own records would be refused on
// reading.
std::string_view protocol_name(PeerProtocol protocol) { return protocol == PeerProtocol::kHttps ? "https" : "http"; }

// ---- Writing ----

namespace {

// Members in the order peers expect; an absent optional member is left out.
OrderedJson device_fields(const DeviceInfo& d) {
  // The order of these assignments is the order in the text. Keep it in step with the table in
  // read_device, which also gives the positions of the array form.
  OrderedJson w = OrderedJson::object();
  w["alias"] = d.alias;
  w["version"] = d.version;
  if (d.device_model) w["deviceModel"] = *d.device_model;
  if (d.device_type) w["deviceType"] = device_type_name(*d.device_type);
  w["fingerprint"] = d.fingerprint;
  if (d.port) w["port"] = *d.port;
  if (d.protocol) w["protocol"] = protocol_name(*d.protocol);
  if (d.download) w["download"] = *d.download;
  return w;
}

// With neither time set this gives {}, which file_fields still writes when the metadata itself is
// present. Empty metadata and absent metadata thus stay distinct for the reader.
OrderedJson metadata_fields(const FileMetadata& record) {
  OrderedJson w = OrderedJson::object();
  if (record.modified) w["modified"] = *record.modified;
  if (record.accessed) w["accessed"] = *record.accessed;
  return w;
}

OrderedJson file_fields(const FileDto& record) {
  OrderedJson w = OrderedJson::object();
  w["id"] = record.id;
  w["fileName"] = record.file_name;
  w["size"] = record.size;
  w["fileType"] = record.file_type;
  if (record.sha256) w["sha256"] = *record.sha256;
  if (record.preview) w["preview"] = *record.preview;
  if (record.metadata) w["metadata"] = metadata_fields(*record.metadata);
  return w;
}

}  // namespace

std::string write_json(const DeviceInfo& record) { return dump_json(device_fields(record)); }

std::string write_json(const MulticastAnnounce& record) {
  // The device's members sit at the top level beside announce, not under an "info" member as in
  // the request records.
  OrderedJson w = device_fields(record.info);
  w["announce"] = record.announce;
  return dump_json(w);
}

std::string write_json(const FileMetadata& record) { return dump_json(metadata_fields(record)); }

std::string write_json(const FileDto& record) { return dump_json(file_fields(record)); }

std::string write_json(const PrepareUploadRequest& record) {
  // Starting from an explicit object makes a request without files write "files":{}, which
  // read_map accepts; it would refuse null.
  OrderedJson files = OrderedJson::object();
  // The map key names the member, and the file's own id is written again inside it. Entries come
  // out sorted by key, as std::map iterates.
  for (const auto& [id, file] : record.files) files[id] = file_fields(file);
  OrderedJson w = OrderedJson::object();
  w["info"] = device_fields(record.info);
  w["files"] = std::move(files);
  return dump_json(w);
}

std::string write_json(const PrepareUploadResponse& record) {
  OrderedJson files = OrderedJson::object();
  for (const auto& [key, value] : record.files) files[key] = value;
  OrderedJson w = OrderedJson::object();
  w["sessionId"] = record.session_id;
  w["files"] = std::move(files);
  return dump_json(w);
}

std::string write_json(const UploadAck& record) { return dump_json(OrderedJson{{"received", record.received}}); }

std::string write_json(const SyncRequest& record) {
  OrderedJson w = OrderedJson::object();
  w["info"] = device_fields(record.info);
  return dump_json(w);
}

// The doubled braces make an object with one member, not an array of two strings.
std::string write_json(const SyncResponse& record) { return dump_json(OrderedJson{{"payload", record.payload}}); }

std::string write_json(const TextRequest& record) {
  OrderedJson w = OrderedJson::object();
  w["id"] = record.id;
  w["info"] = device_fields(record.info);
  w["text"] = record.text;
  return dump_json(w);
}

// ---- Reading ----

namespace {

using Kind = JsonNode::Kind;

// Where a value was refused and why. The path is dotted from the record's root, with [i] for a
// position in the array form, and is empty at the root.
struct Failure {
  std::string path;
  std::string why;
};
using Check = std::optional<Failure>;

// At the root the name stands alone, so no path starts with a dot: "" and "info" give "info", then
// "port" gives "info.port".
std::string join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

Check fail_at(const std::string& path, std::string why) { return Failure{path, std::move(why)}; }

// How a value shows in a reason, in the wording peers' libraries use.
std::string found(const JsonNode& n) {
  switch (n.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Kind::kNegative: return "integer `" + std::to_string(n.negative_value) + "`";
    case Kind::kFloat: return "floating point `" + n.text + "`";
    // Dumping the text as JSON quotes and escapes it, so a quote or line break sent by a peer
    // cannot end the quoted part of the reason.
    case Kind::kString: return "string " + dump_json(Json(n.text));
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

// For a null alias the reason is "invalid type: null, expected a string"; finish puts "alias: "
// before it.
Check invalid_type(const std::string& path, const JsonNode& n, std::string_view expected) {
  return fail_at(path, "invalid type: " + found(n) + ", expected " + std::string(expected));
}

// Null is refused like any other kind, which is what makes a required text non-null; optional
// members have null handled by optional_of first. On failure `out` is left as it was.
Check read_string(const JsonNode& n, const std::string& path, std::string& out) {
  if (n.kind != Kind::kString) return invalid_type(path, n, "a string");
  out = n.text;
  return std::nullopt;
}

Check read_bool(const JsonNode& n, const std::string& path, bool& out) {
  if (n.kind != Kind::kBool) return invalid_type(path, n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

// Takes an integer from 0 to max and tells two refusals apart. With max 65535, the integers 65536
// and -1 are an "invalid value", while 1.5, 1e3 and "1" are an "invalid type".
Check read_unsigned(const JsonNode& n, const std::string& path, std::uint64_t max, std::string_view name,
                    std::uint64_t& out) {
  // Negatives have a kind of their own, so they must be caught here or the next check would report
  // them as a wrong type.
  if (n.kind == Kind::kNegative || (n.kind == Kind::kUnsigned && n.unsigned_value > max)) {
    return fail_at(path, "invalid value: " + found(n) + ", expected " + std::string(name));
  }
  if (n.kind != Kind::kUnsigned) return invalid_type(path, n, name);
  out = n.unsigned_value;
  return std::nullopt;
}

// One field of a record: its name, whether it is required, and how a
// present value (null included) is taken.
struct Field {
  std::string_view name;
  bool required;
  // These functions store through references into the record being read, so a table must not
  // outlive that record. The tables here are locals of the reader that fills them.
  std::function<Check(const JsonNode&, const std::string&)> take;
};

// Reads an optional value: null means absent.
template <class T, class Read>
std::function<Check(const JsonNode&, const std::string&)> optional_of(std::optional<T>& slot, Read read) {
  // `slot` is captured by reference and `read` by copy, so a temporary reader may be passed in but
  // the optional must outlive the returned function.
  return [&slot, read](const JsonNode& n, const std::string& path) -> Check {
    if (n.kind == Kind::kNull) {
      slot.reset();
      return std::nullopt;
    }
    // The value is built aside and moved in only after a good read, so a failure leaves the slot
    // untouched.
    T value{};
    if (Check c = read(n, path, value)) return c;
    slot = std::move(value);
    return std::nullopt;
  };
}

// Fills a record from an object, matched by name, or from an array, matched by position. The order
// of `fields` is therefore part of the format: inserting or moving an entry changes what array
// senders mean. Stops at the first failure, with earlier fields already stored.
Check read_fields(const JsonNode& n, const std::string& path, std::string_view record, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  if (n.kind == Kind::kObject) {
    for (const auto& [key, value] : n.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) continue;  // unknown members are skipped whole
      // Checked before take, so the second value never overwrites the first. Repeated unknown
      // members are not noticed, having been skipped above.
      if (seen[i]) return fail_at(path, "duplicate field `" + key + "`");
      // A null counts as seen, so a required member sent as null fails in take with a type error
      // rather than as a missing field.
      seen[i] = true;
      if (Check c = fields[i].take(value, join(path, key))) return c;
    }
  } else if (n.kind == Kind::kArray) {
    std::string expected = "struct " + std::string(record) + " with " + std::to_string(fields.size()) + " elements";
    // Too many items are refused before any is stored, which also keeps fields[i] below within
    // bounds.
    if (n.items.size() > fields.size()) {
      return fail_at(path, "invalid length " + std::to_string(n.items.size()) + ", expected " + expected);
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      seen[i] = true;
      if (Check c = fields[i].take(n.items[i], path + "[" + std::to_string(i) + "]")) return c;
    }
    // A short array may leave out trailing optional fields only. For DeviceInfo the last required
    // field is the fifth, fingerprint: five items read, two are refused with "invalid length 2".
    for (std::size_t i = n.items.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        return fail_at(path, "invalid length " + std::to_string(n.items.size()) + ", expected " + expected);
      }
    }
  } else {
    return invalid_type(path, n, "struct " + std::string(record));
  }
  // Decides for the object form; an array lacking a required field has already returned. Members
  // present are checked first, so a wrong type is reported before an absence, and absences are
  // reported in table order: {} as DeviceInfo names alias.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return fail_at(path, "missing field `" + std::string(fields[i].name) + "`");
  }
  return std::nullopt;
}

// Any string is accepted, unfamiliar names becoming kUnknown, so a peer with a new device type can
// still be read. Only a non-string is refused.
Check read_device_type(const JsonNode& n, const std::string& path, DeviceType& out) {
  if (n.kind != Kind::kString) return invalid_type(path, n, "variant identifier");
  out = device_type_from(n.text);
  return std::nullopt;
}

// Unlike the device type there is no fallback: "HTTPS" or another scheme refuses the whole record.
Check read_protocol(const JsonNode& n, const std::string& path, PeerProtocol& out) {
  if (n.kind != Kind::kString) return invalid_type(path, n, "variant identifier");
  if (n.text == "http") {
    out = PeerProtocol::kHttp;
  } else if (n.text == "https") {
    out = PeerProtocol::kHttps;
  } else {
    return fail_at(path, "unknown variant " + std::string("`") + n.text + "`, expected `http` or `https`");
  }
  return std::nullopt;
}

// Binds a required text member for use as Field::take. `out` is held by reference and must outlive
// the result.
auto string_into(std::string& out) {
  return [&out](const JsonNode& n, const std::string& path) { return read_string(n, path, out); };
}
// The shape optional_of calls: the destination comes as an argument, because the value goes to a
// temporary before the optional.
auto string_reader() {
  return [](const JsonNode& n, const std::string& path, std::string& out) { return read_string(n, path, out); };
}
auto u64_into(std::uint64_t& out) {
  return [&out](const JsonNode& n, const std::string& path) {
    // With the full range as max the comparison never refuses, so only negatives and non-integers
    // are turned away here.
    return read_unsigned(n, path, UINT64_MAX, "u64", out);
  };
}

Check read_device(const JsonNode& n, const std::string& path, DeviceInfo& d) {
  const Field fields[] = {
      {"alias", true, string_into(d.alias)},
      {"version", true, string_into(d.version)},
      {"deviceModel", false, optional_of(d.device_model, string_reader())},
      {"deviceType", false, optional_of(d.device_type, read_device_type)},
      {"fingerprint", true, string_into(d.fingerprint)},
      {"port", false,
       optional_of(d.port,
                   [](const JsonNode& v, const std::string& p, std::uint16_t& out) -> Check {
                     // Read at full width first so that 65536 is still seen as too large; narrowed
                     // before the check it would wrap to 0.
                     std::uint64_t wide = 0;
                     if (Check c = read_unsigned(v, p, 65535, "u16", wide)) return c;
                     out = static_cast<std::uint16_t>(wide);
                     return std::nullopt;
                   })},
      {"protocol", false, optional_of(d.protocol, read_protocol)},
      {"download", false,
       optional_of(d.download, [](const JsonNode& v, const std::string& p, bool& out) { return read_bool(v, p, out); })},
  };
  // The alias is changed only after a good read; version, model and fingerprint are kept as sent.
  Check check = read_fields(n, path, "DeviceInfo", fields);
  // The alias is shown to the user: it never reorders or breaks what is
  // shown beside it.
  if (!check) d.alias = neutralise_shown_text(d.alias);
  return check;
}

// Both times are taken as plain text with no check of their format, and both are optional, so {}
// and [] are valid.
Check read_metadata(const JsonNode& n, const std::string& path, FileMetadata& m) {
  const Field fields[] = {
      {"modified", false, optional_of(m.modified, string_reader())},
      {"accessed", false, optional_of(m.accessed, string_reader())},
  };
  return read_fields(n, path, "FileMetadata", fields);
}

// Only types and the range of size are checked; the contents, such as sha256, are stored as sent.
Check read_file(const JsonNode& n, const std::string& path, FileDto& f) {
  const Field fields[] = {
      {"id", true, string_into(f.id)},
      {"fileName", true, string_into(f.file_name)},
      {"size", true, u64_into(f.size)},
      {"fileType", true, string_into(f.file_type)},
      {"sha256", false, optional_of(f.sha256, string_reader())},
      {"preview", false, optional_of(f.preview, string_reader())},
      {"metadata", false, optional_of(f.metadata, read_metadata)},
  };
  return read_fields(n, path, "FileDto", fields);
}

// Reads an object whose member names are data, so no name is unknown and there is no array form.
// The key joins the path, giving reasons such as "files.x.size: ...".
template <class Value, class Read>
Check read_map(const JsonNode& n, const std::string& path, std::map<std::string, Value>& out, Read read) {
  if (n.kind != Kind::kObject) return invalid_type(path, n, "a map");
  out.clear();
  for (const auto& [key, value] : n.members) {
    Value v{};
    // An entry that a later one will replace is still checked, so a broken first "x" refuses the
    // record. Each entry starts from a fresh value, so nothing of the replaced one carries over.
    if (Check c = read(value, join(path, key), v)) return c;
    out[key] = std::move(v);  // a repeated key: the later entry wins
  }
  return std::nullopt;
}

// Ends a read: a parse failure is marked as syntax, a broken record rule is not, and the value is
// moved into the result only when both steps pass.
template <class T>
ReadResult<T> finish(const JsonParse& parse, std::function<Check(const JsonNode&, T&)> read) {
  ReadResult<T> result;
  if (!parse.ok) {
    result.error = RecordError{true, parse.error};
    return result;
  }
  T value{};
  if (Check c = read(parse.value, value)) {
    result.error = RecordError{false, c->path.empty() ? c->why : c->path + ": " + c->why};
    return result;
  }
  result.value = std::move(value);
  return result;
}

template <class T>
ReadResult<T> read_record(std::string_view text, Trailing trailing, std::function<Check(const JsonNode&, T&)> read) {
  // The parsed tree is a temporary that lives until finish returns, so nothing may keep a
  // reference to its nodes; the readers copy what they store.
  return finish<T>(parse_json_tree(text, trailing), std::move(read));
}

}  // namespace

ReadResult<DeviceInfo> read_device_info(std::string_view text, Trailing trailing) {
  return read_record<DeviceInfo>(text, trailing, [](const JsonNode& n, DeviceInfo& d) { return read_device(n, "", d); });
}

ReadResult<MulticastAnnounce> read_multicast_announce(std::string_view datagram) {
  return read_record<MulticastAnnounce>(datagram, Trailing::kRefuse, [](const JsonNode& n, MulticastAnnounce& a) -> Check {
    // There is no array form here, because the members are sorted by name below.
    if (n.kind != Kind::kObject) return invalid_type("", n, "struct MulticastAnnounce");
    // `announce` is taken at once; the rest is held back and read as the
    // device's own fields, so a repeated device field still refuses.
    JsonNode rest;
    rest.kind = Kind::kObject;
    bool seen = false;
    for (const auto& [key, value] : n.members) {
      if (key != "announce") {
        // Order, repeats and unknown members are carried over as they are, leaving read_device to
        // judge them.
        rest.members.emplace_back(key, value);
        continue;
      }
      if (seen) return fail_at("", "duplicate field `announce`");
      seen = true;
      if (Check c = read_bool(value, "announce", a.announce)) return c;
    }
    // Reported before any fault in the device's members: {} names announce, not alias.
    if (!seen) return fail_at("", "missing field `announce`");
    return read_device(rest, "", a.info);
  });
}

ReadResult<FileDto> read_file_dto(std::string_view text, Trailing trailing) {
  return read_record<FileDto>(text, trailing, [](const JsonNode& n, FileDto& f) { return read_file(n, "", f); });
}

// Both members are required, though `files` may be empty. Failures inside the device carry the
// outer name, as in "info.port: ...".
ReadResult<PrepareUploadRequest> read_prepare_upload_request(std::string_view text, Trailing trailing) {
  return read_record<PrepareUploadRequest>(text, trailing, [](const JsonNode& n, PrepareUploadRequest& r) {
    const Field fields[] = {
        {"info", true, [&r](const JsonNode& v, const std::string& p) { return read_device(v, p, r.info); }},
        {"files", true, [&r](const JsonNode& v, const std::string& p) { return read_map(v, p, r.files, read_file); }},
    };
    return read_fields(n, "", "PrepareUploadRequest", fields);
  });
}

ReadResult<PrepareUploadResponse> read_prepare_upload_response(std::string_view text, Trailing trailing) {
  return read_record<PrepareUploadResponse>(text, trailing, [](const JsonNode& n, PrepareUploadResponse& r) {
    const Field fields[] = {
        {"sessionId", true, string_into(r.session_id)},
        {"files", true,
         [&r](const JsonNode& v, const std::string& p) {
           // A token must be a string: null for one file refuses the whole reply.
           return read_map(v, p, r.files, [](const JsonNode& x, const std::string& q, std::string& out) {
             return read_string(x, q, out);
           });
         }},
    };
    return read_fields(n, "", "PrepareUploadResponse", fields);
  });
}

ReadResult<UploadAck> read_upload_ack(std::string_view text, Trailing trailing) {
  return read_record<UploadAck>(text, trailing, [](const JsonNode& n, UploadAck& a) {
    const Field fields[] = {{"received", true, u64_into(a.received)}};
    return read_fields(n, "", "UploadAck", fields);
  });
}

ReadResult<SyncRequest> read_sync_request(std::string_view text, Trailing trailing) {
  return read_record<SyncRequest>(text, trailing, [](const JsonNode& n, SyncRequest& r) {
    const Field fields[] = {
        {"info", true, [&r](const JsonNode& v, const std::string& p) { return read_device(v, p, r.info); }},
    };
    return read_fields(n, "", "SyncRequest", fields);
  });
}

ReadResult<SyncResponse> read_sync_response(std::string_view text, Trailing trailing) {
  return read_record<SyncResponse>(text, trailing, [](const JsonNode& n, SyncResponse& r) {
    const Field fields[] = {{"payload", true, string_into(r.payload)}};
    return read_fields(n, "", "SyncResponse", fields);
  });
}

// Required means present, not filled: an empty id or text is accepted. The array form is [id,
// info, text].
ReadResult<TextRequest> read_text_request(std::string_view text, Trailing trailing) {
  return read_record<TextRequest>(text, trailing, [](const JsonNode& n, TextRequest& r) {
    const Field fields[] = {
        {"id", true, string_into(r.id)},
        {"info", true, [&r](const JsonNode& v, const std::string& p) { return read_device(v, p, r.info); }},
        {"text", true, string_into(r.text)},
    };
    return read_fields(n, "", "TextRequest", fields);
  });
}

}  // namespace qm::lan
