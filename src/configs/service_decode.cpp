// Decoding of one service map into its record, the reverse, and the printed forms.
#include <cmath>
#include "common/ascii.h"
#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/url.h"
#include "configs/service_config.h"
#include "configs/service_internal.h"

namespace configs {

namespace {

using nlohmann::json;


// The entry for a key: the exact spelling first, else any spelling that differs only in case.
const json* lookup(const json& m, std::string_view key) {
  // The result points into m, so m must outlive it. nullptr means there is no such entry; an entry
  // holding null is returned, and callers test for that themselves.
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  if (it != m.end()) return &*it;
  // nlohmann objects iterate in sorted key order, so when slot is asked for and both Slot and SLOT
  // are present, SLOT is taken.
  for (const auto& [k, v] : m.items()) {
    if (common::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float64";
    case json::value_t::object: return "map";
    case json::value_t::array: return "list";
    default: return "null";
  }
}

common::Error unconvertible(const std::string& path, std::string_view want, const json& v) {
  return common::Errorf("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", path, want, kindOf(v),
                        detail::ValueText(v));
}

// Builds the dotted path used in errors: cameras[0] and auth give cameras[0].auth; at the top
// level, with an empty parent, the key stands alone.
std::string joinPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// One decoding pass over a map; remembers the first error.
class Decoder {
 public:
  // Keeps a reference to m, not a copy, so a Decoder must not outlive the map. The callers chain
  // it as a temporary within one statement, where this holds.
  Decoder(const json& m, std::string path) : m_(m), path_(std::move(path)) {}

  // Accepts a value of whatever kind and stores its text form, so a port given as a number is no
  // error. It therefore never sets err_ and does not look at it either; a null or missing entry
  // keeps the default.
  Decoder& Text(std::string_view key, std::string& out) {
    const json* v = lookup(m_, key);
    if (v && !v->is_null()) out = detail::ValueText(*v);
    return *this;
  }
  // Only a real boolean is accepted; the text "true" is an error. Once err_ is set, this and the
  // other checking steps do nothing, so Done reports the first problem in call order.
  Decoder& Bool(std::string_view key, bool& out) {
    const json* v = lookup(m_, key);
    if (!v || v->is_null() || err_) return *this;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      err_ = unconvertible(joinPath(path_, key), "bool", *v);
    }
    return *this;
  }
  Decoder& Uint8(std::string_view key, std::uint8_t& out) {
    const json* v = lookup(m_, key);
    if (!v || v->is_null() || err_) return *this;
    double d = v->is_number() ? v->get<double>() : -1;
    // JSON may hold the value as an integer or a float, so range and wholeness are tested on a
    // double: 3 and 3.0 give 3, while 3.5, 256 and -1 are refused. Without the test the cast would
    // be undefined or drop the fraction.
    if (v->is_number() && d >= 0 && d <= 255 && std::floor(d) == d) {
      out = static_cast<std::uint8_t>(d);
    } else if (v->is_number()) {
      err_ = common::Errorf("'{}' value {} does not fit an unsigned 8-bit integer", joinPath(path_, key),
                            detail::ValueText(*v));
    } else {
      err_ = unconvertible(joinPath(path_, key), "uint8", *v);
    }
    return *this;
  }
  Decoder& Double(std::string_view key, double& out) {
    const json* v = lookup(m_, key);
    if (!v || v->is_null() || err_) return *this;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      err_ = unconvertible(joinPath(path_, key), "float64", *v);
    }
    return *this;
  }
  // A nested map decoded by fn; null or missing leaves the record as it is.
  Decoder& Map(std::string_view key, const std::function<common::Status(const json&, const std::string&)>& fn) {
    const json* v = lookup(m_, key);
    if (!v || v->is_null() || err_) return *this;
    if (!v->is_object()) {
      err_ = unconvertible(joinPath(path_, key), "map", *v);
      return *this;
    }
    if (auto st = fn(*v, joinPath(path_, key)); !st) err_ = st.error();
    return *this;
  }
  Decoder& Cameras(std::string_view key, std::vector<CameraConfig>& out);

  // Ends the chain; without this call an error kept in err_ would be lost.
  common::Status Done() {
    if (err_) return common::Fail(*err_);
    return {};
  }

 private:
  const json& m_;
  std::string path_;
  std::optional<common::Error> err_;
};

common::Status decodeAuth(const json& m, const std::string& path, CameraAuth& a) {
  return Decoder(m, path).Text("username", a.Username).Text("password", a.Password).Bool("digest_auth", a.DigestAuth).Done();
}

common::Status decodeOptics(const json& m, const std::string& path, CameraOptics& o) {
  // The two keys differ only in case, and lookup falls back to such spellings: a file with just
  // magnificationLevel: 2.5 sets both fields to 2.5, while a file with both spellings gives each
  // field its own value.
  return Decoder(m, path)
      .Double("magnificationLevel", o.MagnificationLevel)
      .Double("magnificationlevel", o.MagnificationLevelLegacy)
      .Done();
}

common::Status decodeCamera(const json& m, const std::string& path, CameraConfig& c) {
  return Decoder(m, path)
      .Text("position", c.Position)
      .Uint8("slot", c.Slot)
      .Text("base_url", c.BaseURL)
      .Text("snapshot_url", c.SnapshotURL)
      .Text("licenseplate_url", c.LicenseURL)
      .Bool("licenseplate_enabled", c.LicenseOn)
      .Text("vendor", c.Vendor)
      .Map("auth", [&](const json& v, const std::string& p) { return decodeAuth(v, p, c.Auth); })
      .Map("optics", [&](const json& v, const std::string& p) { return decodeOptics(v, p, c.Optics); })
      .Done();
}

// Defined outside the class because it needs decodeCamera, which itself needs the complete
// Decoder. The list is all or nothing: cameras are gathered in cams, and out is assigned only when
// all of them decoded.
Decoder& Decoder::Cameras(std::string_view key, std::vector<CameraConfig>& out) {
  const json* v = lookup(m_, key);
  if (!v || v->is_null() || err_) return *this;
  std::string path = joinPath(path_, key);
  if (!v->is_array()) {
    err_ = unconvertible(path, "list", *v);
    return *this;
  }
  std::vector<CameraConfig> cams;
  for (size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    // The index goes into the path: a text in the slot of the second camera is reported as
    // cameras[1].slot.
    std::string itemPath = fmt::format("{}[{}]", path, i);
    CameraConfig c;
    if (item.is_object()) {
      if (auto st = decodeCamera(item, itemPath, c); !st) {
        err_ = st.error();
        return *this;
      }
    } else if (!item.is_null()) {
      err_ = unconvertible(itemPath, "map", item);
      return *this;
    }
    // A null entry is added as a camera with default values, so the later cameras keep their
    // positions in the list.
    cams.push_back(std::move(c));
  }
  out = std::move(cams);
  return *this;
}

common::Status decodeTCP(const json& m, TCPIPService& s) {
  return Decoder(m, "")
      .Text("identifier", s.Identifier)
      .Text("type", s.Type)
      .Text("ip_address", s.IpAddress)
      .Text("port", s.Port)
      .Cameras("cameras", s.Cameras)
      .Done();
}

// `nodes` is not read here, since its layout depends on the protocol; opcuaDecoder adds it
// afterwards. Unlike in rlwsDecoder, a non-boolean actual_mode fails the whole service.
common::Status decodeOPCUA(const json& m, OPCUAService& s) {
  return Decoder(m, "")
      .Text("identifier", s.Identifier)
      .Text("type", s.Type)
      .Text("ip_address", s.IpAddress)
      .Text("port", s.Port)
      .Bool("tls_enabled", s.TLSEnabled)
      .Text("username", s.Username)
      .Text("password", s.Password)
      .Bool("actual_mode", s.ActualMode)
      .Cameras("cameras", s.Cameras)
      .Done();
}

// Node names are matched without regard to case; anything but a map leaves the set empty.
template <class N>
N decodeNodes(const json& m);

// Done is not needed because only Text is used, and Text records no error. A node missing from the
// map stays an empty string.
template <>
SIWAREX_Nodes decodeNodes<SIWAREX_Nodes>(const json& m) {
  SIWAREX_Nodes n;
  const json* v = lookup(m, "nodes");
  if (v && v->is_object()) {
    Decoder(*v, "nodes")
        .Text("RequestStatus", n.RequestStatus)
        .Text("IdProtocol", n.IdProtocol)
        .Text("Weight", n.Weight)
        .Text("ActualWeightValue", n.ActualWeightValue)
        .Text("ErrorCode", n.ErrorCode);
  }
  return n;
}

template <>
PTM_Nodes decodeNodes<PTM_Nodes>(const json& m) {
  PTM_Nodes n;
  const json* v = lookup(m, "nodes");
  if (v && v->is_object()) Decoder(*v, "nodes").Text("ActualValue", n.ActualValue);
  return n;
}

template <class R>
common::Result<ServiceRecord> tcpDecoder(const json& m) {
  R rec;
  if (auto st = decodeTCP(m, rec.GetTCPIPService()); !st) return common::Fail(st.error());
  return ServiceRecord(std::move(rec));
}

common::Result<ServiceRecord> rlwsDecoder(const json& m) {
  RLWS rec;
  if (auto st = decodeTCP(m, rec.GetTCPIPService()); !st) return common::Fail(st.error());
  // only real booleans count; "true" as text leaves the mode off
  if (const json* v = lookup(m, "actual_mode"); v && v->is_boolean()) rec.ActualMode = v->get<bool>();
  if (const json* v = lookup(m, "alibi_mode"); v && v->is_boolean()) rec.AlibiMode = v->get<bool>();
  return ServiceRecord(std::move(rec));
}

// N selects the node set and with it the alternative stored in rec.Nodes, from which structToMap
// later derives the protocol. The set is stored even if `nodes` is missing, then with empty texts,
// so the protocol survives a round trip.
template <class N>
common::Result<ServiceRecord> opcuaDecoder(const json& m) {
  OPCUAService rec;
  if (auto st = decodeOPCUA(m, rec); !st) return common::Fail(st.error());
  rec.Nodes = decodeNodes<N>(m);
  return ServiceRecord(std::move(rec));
}

using DecoderFn = common::Result<ServiceRecord> (*)(const json&);

// The protocol names here must match those structToMap writes, or a stored record could not be
// read back. Names are matched exactly, so TCP in capitals is unknown. The table is built once, on
// first use.
const std::map<std::string, DecoderFn, std::less<>>& serviceDecoders() {
  static const std::map<std::string, DecoderFn, std::less<>> table = {
      {"tcp", &tcpDecoder<Rhewa>},
      {"toledo", &tcpDecoder<SystecToledo>},
      {"rlws", &rlwsDecoder},
      {"opcua_siwarex", &opcuaDecoder<SIWAREX_Nodes>},
      {"opcua_ptm", &opcuaDecoder<PTM_Nodes>},
  };
  return table;
}

// --- record to map ---

json cameraToMap(const CameraConfig& c) {
  // Every field is written, defaults too. Both magnification spellings must be there: with only
  // one, lookup would feed it to both fields on the next read.
  return json{
      {"position", c.Position},
      {"slot", c.Slot},
      {"base_url", c.BaseURL},
      {"snapshot_url", c.SnapshotURL},
      {"licenseplate_url", c.LicenseURL},
      {"licenseplate_enabled", c.LicenseOn},
      {"vendor", c.Vendor},
      {"auth", json{{"username", c.Auth.Username}, {"password", c.Auth.Password}, {"digest_auth", c.Auth.DigestAuth}}},
      {"optics", json{{"magnificationLevel", c.Optics.MagnificationLevel},
                      {"magnificationlevel", c.Optics.MagnificationLevelLegacy}}},
  };
}

json camerasToList(const std::vector<CameraConfig>& cams) {
  json arr = json::array();
  for (const auto& c : cams) arr.push_back(cameraToMap(c));
  return arr;
}

// The record does not hold its protocol, so the caller names it; `type` is a separate field that
// DecodeService does not use for its choice.
json tcpToMap(const TCPIPService& s, const char* protocol) {
  return json{{"protocol", protocol},   {"identifier", s.Identifier}, {"type", s.Type},
              {"ip_address", s.IpAddress}, {"port", s.Port},          {"cameras", camerasToList(s.Cameras)}};
}

// --- printed forms ---

std::string mask(const std::string& secret) { return secret.empty() ? "" : common::http::kRedacted; }
// A camera URL may carry a user, a password or a token in its query.
std::string url(const std::string& u) { return common::http::RedactURL(u); }

// The shortest text that reads back as the same number.
std::string shortestNumber(double d) { return fmt::format("{}", d); }

std::string formatCamera(const CameraConfig& c) {
  // The password goes through mask and the three URLs through url; a new secret field needs the
  // same, because GetServiceByIdentifier prints this text. An empty password stays empty, so the
  // output still shows that none is set.
  return fmt::format(
      "{{Position:{} Slot:{} BaseURL:{} SnapshotURL:{} LicenseURL:{} LicenseOn:{} Vendor:{} "
      "Auth:{{Username:{} Password:{} DigestAuth:{}}} Optics:{{MagnificationLevel:{} MagnificationLevelLegacy:{}}}}}",
      c.Position, c.Slot, url(c.BaseURL), url(c.SnapshotURL), url(c.LicenseURL), c.LicenseOn, c.Vendor, c.Auth.Username,
      mask(c.Auth.Password), c.Auth.DigestAuth, shortestNumber(c.Optics.MagnificationLevel),
      shortestNumber(c.Optics.MagnificationLevelLegacy));
}

std::string formatCameras(const std::vector<CameraConfig>& cams) {
  std::string out = "[";
  for (size_t i = 0; i < cams.size(); ++i) {
    if (i) out += " ";
    out += formatCamera(cams[i]);
  }
  return out + "]";
}

std::string formatTCP(const TCPIPService& s) {
  return fmt::format("TCPIPService:{{Identifier:{} Type:{} IpAddress:{} Port:{} Cameras:{}}}", s.Identifier, s.Type,
                     s.IpAddress, s.Port, formatCameras(s.Cameras));
}

std::string formatNodesPlain(const Nodes& n) {
  if (auto* s = std::get_if<SIWAREX_Nodes>(&n))
    return fmt::format("{{RequestStatus:{} IdProtocol:{} Weight:{} ActualWeightValue:{} ErrorCode:{}}}",
                       s->RequestStatus, s->IdProtocol, s->Weight, s->ActualWeightValue, s->ErrorCode);
  if (auto* p = std::get_if<PTM_Nodes>(&n)) return fmt::format("{{ActualValue:{}}}", p->ActualValue);
  return "<nil>";
}

// std::visit needs a matching overload for every alternative, so a new record type in
// ServiceRecord must be added here and in ToMap before the code compiles.
struct RecordPrinter {
  std::string operator()(const Rhewa& r) const { return "{" + formatTCP(r) + "}"; }
  std::string operator()(const SystecToledo& r) const { return "{" + formatTCP(r) + "}"; }
  std::string operator()(const RLWS& r) const {
    return fmt::format("{{{} ActualMode:{} AlibiMode:{}}}", formatTCP(r), r.ActualMode, r.AlibiMode);
  }
  std::string operator()(const OPCUAService& r) const {
    return fmt::format(
        "{{Identifier:{} Type:{} IpAddress:{} Port:{} TLSEnabled:{} Username:{} Password:{} Nodes:{} ActualMode:{} "
        "Cameras:{}}}",
        r.Identifier, r.Type, r.IpAddress, r.Port, r.TLSEnabled, r.Username, mask(r.Password),
        formatNodesPlain(r.Nodes), r.ActualMode, formatCameras(r.Cameras));
  }
};

}  // namespace

common::Result<ServiceRecord> DecodeService(const ServiceMap& service) {
  // Unlike the fields, `protocol` itself is looked up by its exact spelling. A service that is no
  // object takes the end iterator and fails with the same message as one whose protocol is missing
  // or not a text.
  auto it = service.is_object() ? service.find("protocol") : service.end();
  if (it == service.end() || !it->is_string()) return common::Fail("protocol not found or invalid");
  const auto& protocol = it->get_ref<const std::string&>();
  const auto& table = serviceDecoders();
  auto dec = table.find(protocol);
  if (dec == table.end()) return common::Fail(common::Errorf("unknown protocol: {}", protocol));
  return dec->second(service);
}

ServiceMap structToMap(const ServiceMap& service) { return service; }

ServiceMap structToMap(const ServiceRecord& service) {
  struct ToMap {
    json operator()(const Rhewa& r) const { return tcpToMap(r, "tcp"); }
    json operator()(const SystecToledo& r) const { return tcpToMap(r, "toledo"); }
    json operator()(const RLWS& r) const {
      json m = tcpToMap(r, "rlws");
      m["actual_mode"] = r.ActualMode;
      m["alibi_mode"] = r.AlibiMode;
      return m;
    }
    json operator()(const OPCUAService& r) const {
      json m{{"identifier", r.Identifier}, {"type", r.Type},         {"ip_address", r.IpAddress},
             {"port", r.Port},             {"tls_enabled", r.TLSEnabled}, {"username", r.Username},
             {"password", r.Password},     {"actual_mode", r.ActualMode}, {"cameras", camerasToList(r.Cameras)}};
      // The protocol follows from the node set held: SIWAREX_Nodes gives opcua_siwarex, PTM_Nodes
      // gives opcua_ptm.
      if (auto* s = std::get_if<SIWAREX_Nodes>(&r.Nodes)) {
        m["protocol"] = "opcua_siwarex";
        m["nodes"] = json{{"RequestStatus", s->RequestStatus},
                          {"IdProtocol", s->IdProtocol},
                          {"Weight", s->Weight},
                          {"ActualWeightValue", s->ActualWeightValue},
                          {"ErrorCode", s->ErrorCode}};
      } else if (auto* p = std::get_if<PTM_Nodes>(&r.Nodes)) {
        m["protocol"] = "opcua_ptm";
        m["nodes"] = json{{"ActualValue", p->ActualValue}};
      }
      return m;
    }
  };
  return std::visit(ToMap{}, service);
}

const std::string& IdentifierOf(const ServiceRecord& service) {
  // The explicit return type makes the lambda hand out a reference; without it the string would be
  // copied and the caller left with a dangling reference. OPCUAService has its own branch because
  // it does not derive from TCPIPService.
  return std::visit(
      [](const auto& r) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, OPCUAService>) {
          return r.Identifier;
        } else {
          return r.GetTCPIPService().Identifier;
        }
      },
      service);
}

const std::vector<CameraConfig>& CamerasOf(const ServiceRecord& service) {
  // No branch is needed, as each record has a member called Cameras. The result refers into
  // service and must not outlive it.
  return std::visit([](const auto& r) -> const std::vector<CameraConfig>& { return r.Cameras; }, service);
}

std::string_view TypeNameOf(const ServiceRecord& service) {
  // Indexed by the variant's position, so the order must follow ServiceRecord: an RLWS has index 2
  // and gives configs.RLWS. A type added there needs its name at the same place here, or names
  // shift or the access runs past the array.
  static constexpr std::string_view names[] = {"configs.Rhewa", "configs.SystecToledo", "configs.RLWS",
                                               "configs.OPCUAService"};
  return names[service.index()];
}

std::string_view TypeNameOf(const Nodes& nodes) {
  static constexpr std::string_view names[] = {"<nil>", "configs.SIWAREX_Nodes", "configs.PTM_Nodes"};
  return names[nodes.index()];
}

std::string FormatServiceRecord(const ServiceRecord& service) { return std::visit(RecordPrinter{}, service); }

std::string FormatNodesWithType(const Nodes& nodes) {
  // The {:?} form puts each value in quotes and escapes special characters, so an empty node
  // identifier shows up as "".
  if (auto* s = std::get_if<SIWAREX_Nodes>(&nodes))
    return fmt::format(
        "configs.SIWAREX_Nodes{{RequestStatus:{:?}, IdProtocol:{:?}, Weight:{:?}, ActualWeightValue:{:?}, "
        "ErrorCode:{:?}}}",
        s->RequestStatus, s->IdProtocol, s->Weight, s->ActualWeightValue, s->ErrorCode);
  if (auto* p = std::get_if<PTM_Nodes>(&nodes)) return fmt::format("configs.PTM_Nodes{{ActualValue:{:?}}}", p->ActualValue);
  return "<nil>";
}

}  // namespace configs
