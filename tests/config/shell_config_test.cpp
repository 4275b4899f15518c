/*
 * Checks the configuration that build_context produces: the window's identity and plugins, the
 * capability that admits operations and URLs, the window icon and the content security policy.
 * Each test builds its own context from a WebAssetTable, empty unless script hashes matter, and
 * reads values from it, so the tests share no state and need no order. Expected values are spelled
 * out in full, so a deliberate change to the configuration has to be made here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "config/shell_config.hpp"

namespace {

using kb::shell::build_context;
using kb::shell::WebAssetTable;

TEST(ShellConfig, WindowIdentityAndPlugins) {
  auto ctx = build_context(WebAssetTable{});
  const auto& c = ctx.config;
  EXPECT_EQ(c.identifier, "com.quillfenworks.kettlebrim");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Kettlebrim");
  EXPECT_EQ(c.window.url, "kettlebrim://localhost/index.html");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(960, 640));
  EXPECT_EQ(c.plugins,
            (std::vector<std::string>{"process", "updater", "opener", "dialog", "notification", "announcer"}));
  // The endpoint is a template: build_context leaves its placeholders unreplaced.
  EXPECT_NE(c.updater.endpoint.find("/updates/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
}

TEST(ShellConfig, CapabilityGrantsExactlyItsOperations) {
  auto ctx = build_context(WebAssetTable{});
  const auto& cap = ctx.config.capability;
  // The exact count catches a grant added or dropped that the samples below do not name.
  EXPECT_EQ(cap.allowed.size(), 119u);
  for (const char* op : {"dialog.open", "opener.reveal_item", "process.restart", "updater.check",
                         "window.start_dragging", "window.toggle_maximize", "notification.notify", "announcer.say"})
    EXPECT_TRUE(cap.allows(op)) << op;
  // A grant covers one operation, not its group: dialog.open is granted while dialog.save is not,
  // process.restart while process.exit is not.
  for (const char* op :
       {"process.exit", "dialog.save", "dialog.message", "dialog.ask", "dialog.confirm", "window.close",
        "window.set_size", "window.set_title", "window.hide", "window.create", "opener.open_path"})
    EXPECT_FALSE(cap.allows(op)) << op;
  for (const char* url : {"https://example.com", "http://x", "mailto:a@b.c", "tel:123"})
    EXPECT_TRUE(cap.url_allowed(url)) << url;
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "HTTPS://x", "smb://host/share"})
    EXPECT_FALSE(cap.url_allowed(url)) << url;
}

TEST(ShellConfig, AutomationOperationsAreAdmittedOnlyUnderTheFlag) {
  auto ctx = build_context(WebAssetTable{});
  const auto& cap = ctx.config.capability;
  struct Case {
    const char* operation;
    bool automation;
    bool admitted;
  };
  for (auto c :
       {Case{"automation.queue_dialog_answer", false, false}, Case{"automation.shell_log", false, false},
        Case{"automation.queue_dialog_answer", true, true}, Case{"automation.shell_log", true, true},
        // The flag opens the test hooks only, not the rest of the catalogue.
        Case{"process.exit", true, false}, Case{"dialog.open", false, true}, Case{"dialog.open", true, true}}) {
    // An empty result means admitted; otherwise it holds the message checked below.
    auto refusal = kb::shell::refuse_operation(cap, c.operation, c.automation);
    EXPECT_EQ(!refusal, c.admitted) << c.operation << " automation=" << c.automation;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.operation + " not allowed by ACL");
    }
  }
  // The capability itself never grants the test hooks, so only the flag passed to refuse_operation
  // can admit them.
  EXPECT_FALSE(cap.allows("automation.shell_log"));
}

TEST(ShellConfig, WindowIconIsA32By32RgbaPng) {
  auto icon = build_context(WebAssetTable{}).window_icon;
  // A PNG's signature (8 bytes) and IHDR chunk (25) make 33 bytes. The assertion ends the test
  // before the fixed offsets below could read past a shorter icon.
  ASSERT_GT(icon.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), icon.begin()));
  // PNG stores numbers high byte first: 0, 0, 0, 32 reads as 32. Widening before the shift keeps a
  // high byte out of the sign bit.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{icon[at]} << 24) | (std::uint32_t{icon[at + 1]} << 16) | (std::uint32_t{icon[at + 2]} << 8) |
           icon[at + 3];
  };
  EXPECT_EQ(std::string(icon.begin() + 12, icon.begin() + 16), "IHDR");
  EXPECT_EQ(std::make_pair(be32(16), be32(20)), std::make_pair(32u, 32u));
  EXPECT_EQ(icon[24], 8);  // bits per channel
  EXPECT_EQ(icon[25], 6);  // RGBA
}

TEST(ShellConfig, PolicyCarriesScriptHashesAndTheMediaOrigin) {
  WebAssetTable assets;
  // The hashes come without quotes; the policy has to add them.
  assets.script_hashes = {"sha256-AAA=", "sha256-BBB="};
  auto ctx = build_context(std::move(assets));
  // The media origin belongs in media-src alone, not in the other directives.
  EXPECT_EQ(kb::shell::content_security_policy(ctx.config, ctx.assets, "http://127.0.0.1:4321"),
            "default-src 'self'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "img-src 'self' kbfile: http://kbfile.localhost data: blob:; "
            "media-src 'self' kbfile: http://kbfile.localhost http://127.0.0.1:4321 blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "connect-src kbfile: http://kbfile.localhost; "
            "font-src 'self' data: kbfile: http://kbfile.localhost");
  // Without hashes and origin, the left-out values must not leave a double space behind.
  EXPECT_EQ(kb::shell::content_security_policy(ctx.config, WebAssetTable{}, "").find("  "), std::string::npos);
}

}  // namespace
