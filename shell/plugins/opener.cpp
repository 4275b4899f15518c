// The opener plug-in: links go to the desktop's default handler (when the capability allows
// them); a file is shown in the file manager, or else its folder is opened.
#include <filesystem>
#include <memory>
#include <string>

#include "core/util/log.hpp"
#include "shell/answer.hpp"
#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

namespace fs = std::filesystem;
using json::Json;

// The capability is checked before the automation record, so a link it refuses fails in a test
// just as it does for a user, and is not recorded.
void open_url(Shell& shell, const Json& args, Reply reply) {
  auto url = text_arg(args, "url");
  if (!url) return reply(fail("invalid args `url` for command `opener.open_url`: expected a string"));
  if (!shell.ctx.config.capability.url_allowed(*url)) return reply(fail("Not allowed to open url " + *url));
  if (record_for_automation(shell, "opener.open_url", args)) return reply(ok(nullptr));
  GError* error = nullptr;
  // Handed to the desktop's default handler for the scheme; never through a shell.
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    return reply(fail(error, "could not open the link"));
  }
  reply(ok(nullptr));
}

// Keeps the path and the reply alive across the asynchronous D-Bus call; the path is still needed
// afterwards if the folder has to be opened instead.
struct RevealRequest {
  std::string path;
  Reply reply;
};

void open_parent_folder(RevealRequest& request) {
  auto parent = fs::path(request.path).parent_path();
  gchar* uri = g_filename_to_uri(parent.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  // A failed conversion leaves `uri` null, which skips the launch and leaves `error` null too; the
  // reply then has only the fallback text to go by.
  bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    request.reply(fail(error, "could not open the folder"));
    return;
  }
  request.reply(ok(nullptr));
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that `reveal_item` released, so the request is freed on either
  // return.
  std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
    request->reply(ok(nullptr));
    return;
  }
  // A missing service, an error reply and a timeout all end up here. The page is not told of the
  // failure, because opening the folder may still succeed.
  log::app()->info("no file manager answered ShowItems; opening the folder error={}", error ? error->message : "");
  g_clear_error(&error);
  open_parent_folder(*request);
}

// Only the first entry of `paths` is shown: ["/a/x", "/a/y"] reveals /a/x. `path` is read when
// `paths` is absent, empty or does not start with a string.
void reveal_item(Shell& shell, const Json& args, Reply reply) {
  std::string path;
  if (args.is_object() && args.contains("paths") && args["paths"].is_array() && !args["paths"].empty() &&
      args["paths"][0].is_string()) {
    path = args["paths"][0].get<std::string>();
  } else if (auto p = text_arg(args, "path")) {
    path = *p;
  }
  if (path.empty() || !fs::path(path).is_absolute())
    return reply(fail("invalid args `paths` for command `opener.reveal_item`: expected absolute paths"));
  // With an error code, `exists` does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!fs::exists(path, ec)) return reply(fail("the file does not exist: " + path));
  if (record_for_automation(shell, "opener.reveal_item", args)) return reply(ok(nullptr));
  auto request = std::make_unique<RevealRequest>(RevealRequest{path, std::move(reply)});
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // Without a session bus or a URI there is nothing to send, so the folder is opened directly. The
  // request is still owned here and is freed on return.
  if (!bus || !uri) {
    g_clear_error(&error);
    g_free(uri);
    if (bus) g_object_unref(bus);
    open_parent_folder(*request);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // After 5000 ms without an answer the call fails and `on_show_items` opens the folder. `release`
  // hands the request to that callback, which GIO runs once whether the call succeeds or fails.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, request.release());
  // The pending call holds its own reference to the connection, so this one can go before the
  // answer arrives.
  g_object_unref(bus);
}

}  // namespace

void add_opener_plugin(Shell& shell) {
  auto& ops = shell.operations;
  ops["opener.open_url"] = open_url;
  ops["opener.reveal_item"] = reveal_item;
}

}  // namespace kb::shell
