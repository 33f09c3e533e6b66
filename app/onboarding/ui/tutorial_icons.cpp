/*
 * Turns icon names into emoji and emoji into icons. A name is looked up in one fixed table, with
 * the sparkles standing in for names it lacks, so a caller gets something to draw whatever it
 * passes. The icon isn't a stored picture: a drawing function is handed to drawnIcon and paints
 * the glyph for the pixel ratio it is given, which keeps it sharp on dense screens. The table is
 * the only shared state, and it is not changed once built.
 */
#include "onboarding/ui/tutorial_icons.h"

#include "widgets/drawn_icon.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace corvelle::app {

namespace {

// Names of the walkthroughs, steps and tips, and the icon names a what's-new note may use.
const QHash<QString, QString>& tutorialGlyphs() {
  // Built on the first call and kept until the program ends; later calls return the same table.
  // Names must match exactly, including case and endings such as "_outlined". Several names may
  // share one glyph, as "microphone" and "microphone_outline" do, but a name entered twice would
  // keep only its later glyph. The values are strings and not single QChars, because most emoji
  // take two UTF-16 units and some add a variation selector.
  static const QHash<QString, QString> glyphs{
      {QStringLiteral("article_outlined"), QStringLiteral("📄")},
      {QStringLiteral("chart_outlined"), QStringLiteral("📊")},
      {QStringLiteral("chip_outlined"), QStringLiteral("🧮")},
      {QStringLiteral("circuit_board_outlined"), QStringLiteral("🔌")},
      {QStringLiteral("crossed_out_wireless_signal"), QStringLiteral("📵")},
      {QStringLiteral("document_outlined"), QStringLiteral("📝")},
      {QStringLiteral("download_arrow_in_a_circle"), QStringLiteral("⬇️")},
      {QStringLiteral("download_arrow_outlined"), QStringLiteral("📥")},
      {QStringLiteral("download_in_progress"), QStringLiteral("⏬")},
      {QStringLiteral("file_with_up_arrow"), QStringLiteral("📤")},
      {QStringLiteral("folder_outlined"), QStringLiteral("📁")},
      {QStringLiteral("folder_with_plus"), QStringLiteral("🗂️")},
      {QStringLiteral("head_with_gear_outlined"), QStringLiteral("🧠")},
      {QStringLiteral("hub_of_linked_nodes_outlined"), QStringLiteral("🕸️")},
      {QStringLiteral("loudspeaker"), QStringLiteral("🔊")},
      {QStringLiteral("menu_three_lines"), QStringLiteral("☰")},
      {QStringLiteral("microphone"), QStringLiteral("🎤")},
      {QStringLiteral("microphone_outline"), QStringLiteral("🎤")},
      {QStringLiteral("microphone_outlined"), QStringLiteral("🎙️")},
      {QStringLiteral("microphone_with_settings_dots"), QStringLiteral("🎛️")},
      {QStringLiteral("open_book_outlined"), QStringLiteral("📖")},
      {QStringLiteral("paperclip"), QStringLiteral("📎")},
      {QStringLiteral("party_popper"), QStringLiteral("🎉")},
      {QStringLiteral("pencil_outlined"), QStringLiteral("✏️")},
      {QStringLiteral("person_with_magnifier_outlined"), QStringLiteral("🕵️")},
      {QStringLiteral("picture_outlined"), QStringLiteral("🖼️")},
      {QStringLiteral("plus_in_a_circle"), QStringLiteral("➕")},
      {QStringLiteral("podcast"), QStringLiteral("🎧")},
      {QStringLiteral("quotation_mark"), QStringLiteral("❝")},
      {QStringLiteral("robot_outlined"), QStringLiteral("🤖")},
      {QStringLiteral("send_arrow_outlined"), QStringLiteral("📨")},
      {QStringLiteral("server_rack_outlined"), QStringLiteral("🗄️")},
      {QStringLiteral("settings_window"), QStringLiteral("⚙️")},
      {QStringLiteral("share_box_with_up_arrow_outlined"), QStringLiteral("📤")},
      {QStringLiteral("smartphone"), QStringLiteral("📱")},
      {QStringLiteral("smiling_face_outlined"), QStringLiteral("😊")},
      {QStringLiteral("sparkles"), QStringLiteral("✨")},
      {QStringLiteral("sparkles_outlined"), QStringLiteral("✨")},
      {QStringLiteral("speaking_head"), QStringLiteral("🗣️")},
      {QStringLiteral("speech_bubble"), QStringLiteral("💬")},
      {QStringLiteral("speech_bubble_outlined"), QStringLiteral("💬")},
      {QStringLiteral("speedometer"), QStringLiteral("⏱️")},
      {QStringLiteral("stacked_books"), QStringLiteral("📚")},
      {QStringLiteral("switch_turned_on"), QStringLiteral("🔛")},
      {QStringLiteral("tapping_hand"), QStringLiteral("👆")},
      {QStringLiteral("terminal_prompt"), QStringLiteral("⌨️")},
      {QStringLiteral("theatre_masks_outlined"), QStringLiteral("🎭")},
      {QStringLiteral("tuning_sliders"), QStringLiteral("🎚️")},
      {QStringLiteral("two_speech_bubbles"), QStringLiteral("🗨️")},
      {QStringLiteral("two_speech_bubbles_outlined"), QStringLiteral("🗨️")},
      {QStringLiteral("waving_hand"), QStringLiteral("👋")},
      {QStringLiteral("wrench_outlined"), QStringLiteral("🔧")},
      // What's-new notes.
      {QStringLiteral("psychology_outlined"), QStringLiteral("🧠")},
      {QStringLiteral("task_alt_outlined"), QStringLiteral("✅")},
      {QStringLiteral("travel_explore_outlined"), QStringLiteral("🌐")},
      {QStringLiteral("auto_awesome_outlined"), QStringLiteral("✨")},
      {QStringLiteral("shield_outlined"), QStringLiteral("🛡️")},
      {QStringLiteral("account_tree_outlined"), QStringLiteral("🌳")},
      {QStringLiteral("dns_outlined"), QStringLiteral("🗄️")},
      {QStringLiteral("remove_red_eye_outlined"), QStringLiteral("👁️")},
      {QStringLiteral("mic_outlined"), QStringLiteral("🎙️")},
      {QStringLiteral("bolt_outlined"), QStringLiteral("⚡")},
      {QStringLiteral("speed_outlined"), QStringLiteral("⏱️")},
      {QStringLiteral("developer_board_outlined"), QStringLiteral("🔌")},
      {QStringLiteral("hub_outlined"), QStringLiteral("🕸️")},
      {QStringLiteral("memory_outlined"), QStringLiteral("🧮")},
      {QStringLiteral("palette_outlined"), QStringLiteral("🎨")},
      {QStringLiteral("speed"), QStringLiteral("⏱️")},
      {QStringLiteral("star"), QStringLiteral("⭐")},
      {QStringLiteral("build_outlined"), QStringLiteral("🔧")},
      {QStringLiteral("theater_comedy_outlined"), QStringLiteral("🎭")},
      {QStringLiteral("image_outlined"), QStringLiteral("🖼️")},
      {QStringLiteral("desktop_windows_outlined"), QStringLiteral("🖥️")},
      {QStringLiteral("translate_outlined"), QStringLiteral("🈯")},
      {QStringLiteral("tune_outlined"), QStringLiteral("🎚️")},
      {QStringLiteral("favorite_outline"), QStringLiteral("🤍")},
      {QStringLiteral("record_voice_over_outlined"), QStringLiteral("🗣️")},
      {QStringLiteral("menu_book_outlined"), QStringLiteral("📖")},
      {QStringLiteral("code"), QStringLiteral("💻")},
  };
  return glyphs;
}

}  // namespace

// The lookup adds nothing to the table for an unknown name. The result doesn't tell whether the
// name was known, since "sparkles" and "auto_awesome_outlined" give the same glyph as the
// fallback.
QString tutorialIconGlyph(const QString& name) { return tutorialGlyphs().value(name, QStringLiteral("✨")); }

QIcon tutorialIcon(const QString& name, int size) {
  // The name is resolved once, here. The drawing function takes glyph and size by value, so it can
  // run after this call has returned.
  const QString glyph = tutorialIconGlyph(name);
  return drawnIcon(
      [glyph, size](qreal dpr) {
        // The pixmap is made in device pixels: size 20 at ratio 1.5 gives 30 by 30.
        QPixmap pixmap(QSize(size, size) * dpr);
        // Has to be set before the painter is opened: the painter then works in logical units, and
        // the rectangle from 0 to `size` below covers the whole pixmap at any ratio.
        pixmap.setDevicePixelRatio(dpr);
        // A new pixmap has undefined contents, so it is cleared before the glyph is drawn;
        // whatever lies behind the icon then shows around it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QFont font = painter.font();
        // The colour emoji font where the system has one: a text font's outline glyph reads
        // poorly on a tinted square.
        font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
        // Four pixels less than the square leave a small margin around the glyph: 20 gives 16 and
        // 28 gives 24. From size 12 down the font stays at 8 pixels. A pixel size, unlike a point
        // size, keeps this proportion whatever the screen's resolution setting.
        font.setPixelSize(qMax(8, size - 4));
        // The painter takes a copy of the font, so family and size must be set before this line.
        painter.setFont(font);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
        return pixmap;
      },
      size);
}

}  // namespace corvelle::app
