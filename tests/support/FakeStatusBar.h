/*
 * Each new item gets a record in the bar and writes to it through its index: looks are appended,
 * the menu callback is replaced. Records outlast their items, so a test can inspect an item after
 * it is gone. The bar must outlive its items, since their destructors write to it.
 */
#pragma once

#include "platform/StatusItem.h"

#include <functional>
#include <string>
#include <vector>

namespace pellomar {

// Status items as records: every item made, and every look each one was given.
class FakeStatusBar final : public StatusBar {
public:
    struct Look {
        std::string icon;
        std::string label;
        std::string title;
        bool operator==(const Look&) const = default;
    };
    struct Record {
        std::vector<Look> looks;
        std::function<void()> aboutToShow;
        bool alive = true;
    };

    std::vector<Record> made;

    std::unique_ptr<StatusItem> newItem() override
    {
        made.emplace_back();
        // The item keeps an index and not a reference, because the vector may move its records
        // when it grows.
        return std::make_unique<Item>(*this, made.size() - 1);
    }
    std::size_t aliveItems() const
    {
        std::size_t count = 0;
        for (const auto& record : made)
            count += record.alive ? 1 : 0;
        return count;
    }

private:
    class Item final : public StatusItem {
    public:
        Item(FakeStatusBar& bar, std::size_t index) : bar_(bar), index_(index) {}
        // The record is marked and not erased, since erasing would shift the indexes that later
        // items hold.
        ~Item() override { bar_.made[index_].alive = false; }
        void setAppearance(const std::string& icon, const std::string& label, const std::string& title) override
        {
            bar_.made[index_].looks.push_back({icon, label, title});
        }
        void setMenu(Gtk::Menu&, std::function<void()> aboutToShow) override
        {
            bar_.made[index_].aboutToShow = std::move(aboutToShow);
        }

    private:
        FakeStatusBar& bar_;
        std::size_t index_;
    };
};

} // namespace pellomar
