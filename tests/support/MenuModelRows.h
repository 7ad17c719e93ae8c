#pragma once

// Reads a GMenuModel back as rows, the way a menu bar lays it out: sections become separators between their
// items, submenus are read by their index.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace pellomar {

struct MenuModelRow {
    std::string label;                 // "---" for the boundary between two sections
    std::string action;                // detailed name as written ("app.zoom-in"); empty for none
    std::optional<std::string> target; // a string target, printed as GVariant text for other types
    std::string accel;                 // the "accel" attribute; empty for none

    bool operator==(const MenuModelRow&) const = default;
};

inline std::optional<std::string> menuStringAttribute(GMenuModel* model, int index, const char* name)
{
    char* text = nullptr;
    if (!g_menu_model_get_item_attribute(model, index, name, "s", &text))
        return std::nullopt;
    std::string value = text;
    g_free(text);
    return value;
}

inline void appendMenuModelRows(GMenuModel* model, std::vector<MenuModelRow>& rows)
{
    for (int i = 0, n = g_menu_model_get_n_items(model); i < n; ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            if (!rows.empty() && rows.back().label != "---")
                rows.push_back({"---", "", std::nullopt, ""});
            appendMenuModelRows(section, rows);
            g_object_unref(section);
            continue;
        }
        MenuModelRow row;
        row.label = menuStringAttribute(model, i, G_MENU_ATTRIBUTE_LABEL).value_or("");
        row.action = menuStringAttribute(model, i, G_MENU_ATTRIBUTE_ACTION).value_or("");
        row.accel = menuStringAttribute(model, i, "accel").value_or("");
        if (GVariant* target = g_menu_model_get_item_attribute_value(model, i, G_MENU_ATTRIBUTE_TARGET, nullptr)) {
            if (g_variant_is_of_type(target, G_VARIANT_TYPE_STRING))
                row.target = g_variant_get_string(target, nullptr);
            else {
                char* printed = g_variant_print(target, TRUE);
                row.target = printed;
                g_free(printed);
            }
            g_variant_unref(target);
        }
        rows.push_back(row);
    }
}

inline std::vector<MenuModelRow> menuModelRows(GMenuModel* model)
{
    std::vector<MenuModelRow> rows;
    appendMenuModelRows(model, rows);
    while (!rows.empty() && rows.back().label == "---")
        rows.pop_back();
    return rows;
}

} // namespace pellomar
