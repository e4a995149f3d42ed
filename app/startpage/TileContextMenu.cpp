#include "app/startpage/TileContextMenu.h"

#include <gtkmm/gestureclick.h>
#include <gtkmm/root.h>
#include <gtkmm/shortcutcontroller.h>

namespace wendar {

void attachTileContextMenu(Gtk::Widget& tile, Gtk::PopoverMenu& popover, std::function<bool()> show) {
    auto rightClick = Gtk::GestureClick::create();
    rightClick->set_button(GDK_BUTTON_SECONDARY);
    rightClick->signal_pressed().connect([show](int, double, double) { show(); });
    tile.add_controller(rightClick);
    // The keys that open the focused widget's context menu everywhere in GTK;
    // the menu then takes the focus, and the arrows move through its items.
    auto menuKeys = Gtk::ShortcutController::create();
    menuKeys->add_shortcut(Gtk::Shortcut::create(
        Gtk::AlternativeTrigger::create(
            Gtk::KeyvalTrigger::create(GDK_KEY_F10, Gdk::ModifierType::SHIFT_MASK),
            Gtk::KeyvalTrigger::create(GDK_KEY_Menu)),
        Gtk::CallbackAction::create([show](Gtk::Widget&, const Glib::VariantBase&) { return show(); })));
    tile.add_controller(menuKeys);
    gtk_accessible_update_property(GTK_ACCESSIBLE(tile.gobj()), GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE, -1);
    popover.set_parent(tile);
    popover.set_has_arrow(false);
    // A tile out of its window keeps no menu; it is made anew each time it opens.
    // The toolkit keeps the accessible object of the menu's page published after
    // the tile has left the window, and a screen reader reading the application's
    // objects then (as it does when it fills its cache) has the toolkit publish
    // the menu's own widgets while they are out of any window, which it refuses
    // when the tile comes back (on Back from the logs page, say): a critical
    // for each of them.
    popover.property_root().signal_changed().connect([&popover] {
        if (!popover.get_root()) {
            popover.set_menu_model({});
        }
    });
    // A menu closed with the keys gives the focus back to its tile, where the
    // keyboard user left off.
    popover.signal_closed().connect([&tile, &popover] {
        Gtk::Root* root = tile.get_root();
        Gtk::Widget* focus = root ? root->get_focus() : nullptr;
        if (root && tile.get_mapped() && (!focus || focus == &popover || focus->is_ancestor(popover))) {
            tile.grab_focus();
        }
    });
    tile.signal_destroy().connect([&popover] { popover.unparent(); });
}

} // namespace wendar
