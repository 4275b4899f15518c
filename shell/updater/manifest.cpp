/*
 * Turns the body of an update answer into a Manifest, or into the error text of the first check
 * that fails. The checks run from the cheapest to the most specific: size, JSON syntax, object,
 * fields, then the form of the version and the length of the signature.
 */
#include "shell/updater/manifest.hpp"

#include "core/util/json.hpp"

template <>
struct kb::json::Record<kb::updater::Manifest> {
  using M = kb::updater::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(required("version", &M::version), required("url", &M::url), required("signature", &M::signature),
                      field("notes", &M::notes), field("pub_date", &M::pub_date), field("size", &M::size));
};

namespace kb::updater {

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  // Tested before parsing, so an oversized body costs no parsing; exactly 65536 bytes still pass.
  if (body.size() > kMaxManifestBytes) return std::unexpected("the manifest is too large");
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "a manifest object"));
  auto manifest = json::read<Manifest>(*parsed);
  if (!manifest) return std::unexpected(manifest.error());
  if (!parse_version(manifest->version)) return std::unexpected("invalid version `" + manifest->version + "`");
  if (manifest->signature.size() > kMaxSignatureText) return std::unexpected("the signature is too large");
  return manifest;
}

}  // namespace kb::updater
