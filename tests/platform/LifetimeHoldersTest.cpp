/*
 * Checks the helpers that hold GObject lifetimes. ObjectPtr owns exactly one reference: adopt
 * sinks a floating reference, and retain adds one. SignalConnection removes its handler and frees
 * what the handler captured when it is destroyed or assigned over, and it may outlive its object.
 * connectForObjectLifetime ties a handler to the object alone. LifetimeToken's watches and guarded
 * callables lapse on renew or on the token's destruction. FinalisationWatch sees finalisation
 * through a GObject weak pointer.
 */
#include "platform/dispatch/LifetimeToken.h"
#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/ui/SignalConnection.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using wendar::dispatch::LifetimeToken;
using wendar::ui::ObjectPtr;
using wendar::ui::SignalConnection;

namespace {

// Follows an object to its finalisation.
struct FinalisationWatch {
    // GLib sets object_ to null when the object is finalised, so finalised() can test for null.
    explicit FinalisationWatch(gpointer object) : object_(object) { g_object_add_weak_pointer(G_OBJECT(object), &object_); }
    ~FinalisationWatch()
    {
        // Once the object is finalised, object_ is null and there is no weak pointer left to
        // remove.
        if (object_)
            g_object_remove_weak_pointer(G_OBJECT(object_), &object_);
    }
    bool finalised() const { return object_ == nullptr; }
    gpointer object_;
};

// The handler captures count by value, so count.use_count() shows whether the handler's closure
// still exists.
SignalConnection countActivations(GSimpleAction* action, std::shared_ptr<int> count)
{
    return SignalConnection::connect<void(GSimpleAction*, GVariant*)>(
        action, "activate", [count](GSimpleAction*, GVariant*) { ++*count; });
}

} // namespace

TEST(ObjectPtrTest, OwnsExactlyOneReferenceThroughCopiesAndMoves)
{
    // A GInitiallyUnowned starts with a floating reference, which adopt sinks so that held owns
    // the only reference.
    auto floating = static_cast<GInitiallyUnowned*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    FinalisationWatch watch(floating);
    {
        auto held = ObjectPtr<GInitiallyUnowned>::adopt(floating);
        EXPECT_FALSE(g_object_is_floating(held.get())) << "adoption sinks a floating reference";
        auto copy = held;
        auto moved = std::move(held);
        // A moved-from ObjectPtr is empty.
        EXPECT_FALSE(held);
        EXPECT_EQ(copy, moved);
        copy.reset();
        // Resetting copy drops one reference, while moved still holds one, so the object is still
        // alive.
        EXPECT_FALSE(watch.finalised());
    }
    // moved's destruction released the last reference.
    EXPECT_TRUE(watch.finalised());

    auto* owned = G_SIMPLE_ACTION(g_simple_action_new("owned", nullptr));
    FinalisationWatch ownedWatch(owned);
    {
        // retain adds a reference, so the object has two, and the unref that follows leaves
        // extra's.
        auto extra = ObjectPtr<GSimpleAction>::retain(owned);
        g_object_unref(owned);
        EXPECT_FALSE(ownedWatch.finalised()) << "a retained object lives while its holder does";
        // release gives up ownership without an unref, so the caller must drop that reference
        // itself.
        GSimpleAction* released = extra.release();
        EXPECT_FALSE(extra);
        g_object_unref(released);
    }
    EXPECT_TRUE(ownedWatch.finalised());
}

TEST(SignalConnectionTest, DisconnectsWhenItGoesAndFreesTheHandler)
{
    auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("count", nullptr));
    auto count = std::make_shared<int>(0);
    {
        auto connection = countActivations(action.get(), count);
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(*count, 1);

        connection.block();
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(*count, 1) << "a blocked handler is not called";
        connection.unblock();

        SignalConnection moved = std::move(connection);
        // A moved-from connection reports not connected, while the handler stays with moved.
        EXPECT_FALSE(connection.connected());
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(*count, 2) << "a moved connection still delivers";
    }
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(*count, 2) << "the handler is gone with its connection";
    // count.use_count() is back to 1, so the closure holding the other copy of count was freed.
    EXPECT_EQ(count.use_count(), 1) << "and so is what it captured";

    // Assigning over a connection gives the earlier handler up.
    auto other = std::make_shared<int>(0);
    auto connection = countActivations(action.get(), count);
    // The assignment disconnects the handler that counted into count before taking over the new
    // one.
    connection = countActivations(action.get(), other);
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(*other, 1);
}

TEST(SignalConnectionTest, OutlivingItsObjectIsHarmless)
{
    auto count = std::make_shared<int>(0);
    std::optional<SignalConnection> connection;
    {
        auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("short-lived", nullptr));
        // The action is finalised at the end of this scope while the connection lives on.
        connection = countActivations(action.get(), count);
    }
    EXPECT_EQ(count.use_count(), 1) << "the object's finalisation freed the handler";
    // block and disconnect after the object has gone, and then destroying the connection, must not
    // fail.
    connection->block();
    connection->disconnect();
    connection.reset();
}

TEST(SignalConnectionTest, AHandlerForTheObjectsLifetimeGoesWithTheObjectOnly)
{
    auto count = std::make_shared<int>(0);
    {
        auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("lifelong", nullptr));
        // The return value is not kept, yet the handler stays connected.
        wendar::ui::connectForObjectLifetime<void(GSimpleAction*, GVariant*)>(
            action.get(), "activate", [count](GSimpleAction*, GVariant*) { ++*count; });
        g_action_activate(G_ACTION(action.get()), nullptr);
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(*count, 2) << "nobody holds the connection, and it still delivers";
        // The use count is 2: the test's count and the copy captured in the handler.
        EXPECT_EQ(count.use_count(), 2);
    }
    // The object's finalisation freed the handler, and with it the copy of count it had captured.
    EXPECT_EQ(count.use_count(), 1) << "the object's finalisation freed the handler and its connection";
}

TEST(LifetimeTokenTest, WatchesEndWithTheOwnerOrARenewal)
{
    LifetimeToken::Watch watch;
    // A default-constructed watch tests false.
    EXPECT_FALSE(watch) << "an empty watch follows nobody";
    int calls = 0;
    std::function<void(int)> guarded;
    {
        LifetimeToken token;
        watch = token.watch();
        // guard wraps the callable so that it runs only while the token is in its current
        // lifetime.
        guarded = token.guard([&calls](int n) { calls += n; });
        guarded(2);
        EXPECT_TRUE(watch);
        EXPECT_EQ(calls, 2);

        token.renew();
        EXPECT_FALSE(watch) << "a renewal ends the earlier watches";
        // After the renewal the guarded call does nothing, so calls stays at 2.
        guarded(3);
        EXPECT_EQ(calls, 2);
        watch = token.watch();
        EXPECT_TRUE(watch);
    }
    // Destroying the token ends the watch taken after the renewal.
    EXPECT_FALSE(watch);
}
