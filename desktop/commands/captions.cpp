// The captions sheet: the style presets and the user's own fonts.
#include "core/captions/style.hpp"
#include "desktop/captions/fonts.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"

namespace kb {

// Serves the style presets and manages the user's fonts as JSON entries. The font commands keep no
// list of their own: the fonts folder is the only state, so a listing reflects earlier additions
// and removals.
void register_caption_commands(CommandTable& t) {
  t.add("caption_styles", Runs::at_once, {}, [](App&, const Args&) -> CommandResult {
    json::Json out = json::Json::array();
    for (const auto& style : caption_style_presets()) out.push_back(write_caption_style(style));
    return out;
  });
  t.add("caption_fonts", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult {
    // Without a data folder there are no fonts of the user's.
    auto data = data_folder(app);
    json::Json out = json::Json::array();
    if (!data) return out;
    for (const auto& font : list_caption_fonts(**data)) out.push_back(write_font_entry(font));
    return out;
  });
  t.add("add_caption_font", Runs::at_once, {"path"}, [](App& app, const Args& args) -> CommandResult {
    auto path = args.text("path");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    auto added = add_caption_font(**data, path);
    if (!added) return std::unexpected(added.error());
    // The entry carries the path of the copy in the fonts folder, not the path the user chose.
    // That is the form remove_caption_font accepts.
    return write_font_entry(*added);
  });
  t.add("remove_caption_font", Runs::at_once, {"path"}, [](App& app, const Args& args) -> CommandResult {
    auto path = args.text("path");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    // Answers null on success, including when the fonts folder does not exist.
    return null_or_error(remove_caption_font(**data, path));
  });
}

}  // namespace kb
