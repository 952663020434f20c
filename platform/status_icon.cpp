/*
 * Builds a GTK menu and hands it to an AppIndicator whose functions are looked up with dlopen and
 * dlsym. Menu signals carry a raw pointer to the Parts that StatusIcon owns, and the handlers call
 * the app's callbacks from there. Mode changes run both ways: a user's toggle reaches switch_to,
 * while show_mode() moves the mark under the `setting` flag so that it does not echo back. The
 * destructor cuts the signals before Parts goes.
 */
#include "platform/status_icon.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <utility>
#include <vector>

namespace velto::platform {
namespace {

// The few calls of libayatana-appindicator3 used here, found at run time. Its values:
// APP_INDICATOR_CATEGORY_APPLICATION_STATUS is 0, APP_INDICATOR_STATUS_ACTIVE is 1.
struct IndicatorLibrary {
    using New = GObject* (*)(const gchar*, const gchar*, int);
    using SetStatus = void (*)(GObject*, int);
    using SetMenu = void (*)(GObject*, GtkMenu*);
    using SetText = void (*)(GObject*, const gchar*);

    New make = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetText set_title = nullptr;

    static const IndicatorLibrary* load() {
        // Looked up once per process. A failure is remembered as null too, so create() keeps
        // returning nothing until a restart, even if the library is installed meanwhile.
        static const IndicatorLibrary* library = open();
        return library;
    }

private:
    static const IndicatorLibrary* open() {
        void* handle = nullptr;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
            if ((handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        if (!handle) return nullptr;
        auto* lib = new IndicatorLibrary;
        // Not the variant with an icon theme path: the library's own fallback (an icon in an old
        // style tray) reads past its search path when one is set.
        lib->make = reinterpret_cast<New>(::dlsym(handle, "app_indicator_new"));
        lib->set_status = reinterpret_cast<SetStatus>(::dlsym(handle, "app_indicator_set_status"));
        lib->set_menu = reinterpret_cast<SetMenu>(::dlsym(handle, "app_indicator_set_menu"));
        lib->set_title = reinterpret_cast<SetText>(::dlsym(handle, "app_indicator_set_title"));
        // All four or nothing, so a non-null library can be called without testing its pointers.
        // On success the object and the handle stay for the life of the process.
        if (lib->make && lib->set_status && lib->set_menu && lib->set_title) return lib;
        delete lib;
        ::dlclose(handle);
        return nullptr;
    }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

}  // namespace

// GTK signals hold a pointer to this, so it must stay at one address; moving the unique_ptr into
// StatusIcon leaves that pointer good.
struct StatusIcon::Parts {
    StatusIconMenu menu;
    GObject* indicator = nullptr;
    GtkWidget* gtk_menu = nullptr;
    // Each mode's name with its radio item. The widgets belong to the menu; no reference is held
    // here.
    std::vector<std::pair<std::string, GtkWidget*>> modes;
    // True while the menu is set from the app's side, so its toggles are not taken as the user's.
    bool setting = false;
    // The desktop's status area took the icon.
    bool connected = false;
};

namespace {

using Parts = StatusIcon::Parts;

GtkWidget* add_item(GtkWidget* menu, const char* label, GCallback on_activate, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", on_activate, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// GTK sends "toggled" to the item losing the mark as well as to the one gaining it. Going from Off
// to Work quietly runs this twice: the call for Off stops at the inactive test, the other finds
// its widget in `modes` and passes "background" to switch_to.
void on_mode_toggled(GtkCheckMenuItem* item, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    if (parts->setting || !gtk_check_menu_item_get_active(item)) return;
    for (auto& [mode, widget] : parts->modes)
        if (widget == GTK_WIDGET(item) && parts->menu.switch_to) parts->menu.switch_to(mode);
}

}  // namespace

std::unique_ptr<StatusIcon> StatusIcon::create(const std::string& id, const std::string& icon, StatusIconMenu menu) {
    const IndicatorLibrary* lib = IndicatorLibrary::load();
    if (!lib) return nullptr;
    auto parts = std::make_unique<Parts>();
    parts->menu = std::move(menu);
    parts->indicator = lib->make(id.c_str(), icon.c_str(), kCategoryApplicationStatus);
    if (!parts->indicator) return nullptr;

    GtkWidget* gtk_menu = gtk_menu_new();
    // A new menu's reference is floating; sinking it makes it ours, to be given back by the
    // destructor's unref.
    parts->gtk_menu = GTK_WIDGET(g_object_ref_sink(gtk_menu));
    add_item(gtk_menu, "Show VELTO", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                 auto* p = static_cast<Parts*>(d);
                 if (p->menu.show) p->menu.show();
             }),
             parts.get());
    add_separator(gtk_menu);
    GSList* group = nullptr;
    for (auto [mode, label] :
         {std::pair{"foreground", "Work with me"}, {"background", "Work quietly"}, {"off", "Off"}}) {
        GtkWidget* item = gtk_radio_menu_item_new_with_label(group, label);
        // The head of the list changes as items join, so it is read again for the next one.
        // Passing the null group each time would make three separate groups that do not exclude
        // one another.
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        g_signal_connect(item, "toggled", G_CALLBACK(on_mode_toggled), parts.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
        parts->modes.emplace_back(mode, item);
    }
    add_separator(gtk_menu);
    add_item(gtk_menu, "Quit VELTO", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                 auto* p = static_cast<Parts*>(d);
                 if (p->menu.quit) p->menu.quit();
             }),
             parts.get());
    gtk_widget_show_all(gtk_menu);

    // Connected before the icon goes active, so an early report is not missed; shown() stays false
    // until one comes.
    g_signal_connect(parts->indicator, "connection-changed",
                     G_CALLBACK(+[](GObject*, gboolean on, gpointer d) { static_cast<Parts*>(d)->connected = on; }),
                     parts.get());
    lib->set_title(parts->indicator, "VELTO");
    lib->set_menu(parts->indicator, GTK_MENU(gtk_menu));
    lib->set_status(parts->indicator, kStatusActive);
    auto made = std::unique_ptr<StatusIcon>(new StatusIcon(std::move(parts)));
    // Puts the mark on Off without calling switch_to; it stays there until the user picks a mode
    // or the app calls show_mode().
    made->show_mode("off");
    return made;
}

StatusIcon::StatusIcon(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

StatusIcon::~StatusIcon() {
    if (parts_->indicator) {
        // Comes first because another holder of a reference could keep the indicator alive past
        // our unref, and its signal would then write into freed Parts.
        g_signal_handlers_disconnect_by_data(parts_->indicator, parts_.get());
        g_object_unref(parts_->indicator);
    }
    if (parts_->gtk_menu) {
        // Destroying the menu takes its items and their handlers along; the unref then returns the
        // reference sunk in create().
        gtk_widget_destroy(parts_->gtk_menu);
        g_object_unref(parts_->gtk_menu);
    }
}

bool StatusIcon::shown() const { return parts_->connected; }

void StatusIcon::show_mode(const std::string& mode) {
    // An agent started before any mode was chosen works as the quiet one does.
    const std::string shown = mode == "foreground" || mode == "off" ? mode : "background";
    // Setting an item active emits "toggled" before the call returns, for the item gaining the
    // mark and the one losing it, so the flag needs to cover just this loop.
    parts_->setting = true;
    for (auto& [name, widget] : parts_->modes)
        if (name == shown) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
    parts_->setting = false;
}

}  // namespace velto::platform
