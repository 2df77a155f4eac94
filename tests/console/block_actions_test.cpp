// The console's side of blocking: Block IP refuses the never-block list, and an alert
// row's context menu lifts a block after the operator confirms it.
#include "console_fixture.h"
#include "message_box_answerer.h"

#include "core/block_list.h"
#include "core/settings.h"

#include <QAction>
#include <QMenu>

namespace vantrel::test {
namespace {

// Records each address the firewall is asked to unblock and can make that call fail with a chosen
// message.
class BlockActionsTest : public ConsoleTest {
protected:
    MainWindowOptions options_with_firewall()
    {
        MainWindowOptions o = quiet_options();
        // Only unblock is replaced; the other members keep what system_firewall returns.
        SourceBlocker::Firewall f = SourceBlocker::system_firewall();
        // The lambda captures the fixture, which outlives the window made in each test; an empty
        // unblock_error means success.
        f.unblock = [this](std::string_view a) {
            unblocked.emplace_back(a);
            return unblock_error.empty() ? Status::success() : Status::failure(unblock_error);
        };
        o.firewall = f;
        return o;
    }

    std::vector<std::string> unblocked;
    std::string unblock_error;
};

TEST_F(BlockActionsTest, BlockIpRefusesAnAddressOnTheNeverBlockList)
{
    Settings s = load_config();
    // One entry is a valid /24 that covers the tried address; the other has a prefix length of 33
    // and is malformed.
    s["never_block"] = {"198.51.100.0/24", "10.0.0.0/33"};
    ASSERT_TRUE(save_config(s));
    auto window = make_window();

    MessageBoxAnswerer answerer;
    window->input_ip->setText(QStringLiteral("198.51.100.20"));
    window->action_block_ip();
    ASSERT_EQ(answerer.boxes().size(), 2u);
    // The malformed entry is named first, then the refusal.
    EXPECT_EQ(answerer.boxes()[0].title, QStringLiteral("Never-Block List"));
    EXPECT_TRUE(answerer.boxes()[0].text.contains(QStringLiteral("\"10.0.0.0/33\" has a prefix length outside 0-32")))
        << answerer.boxes()[0].text.toStdString();
    EXPECT_EQ(answerer.boxes()[1].icon, QMessageBox::Warning);
    EXPECT_EQ(answerer.boxes()[1].title, QStringLiteral("Never-Block List"));
    EXPECT_EQ(answerer.boxes()[1].text,
              QStringLiteral("198.51.100.20 is on the never-block list and will not be blocked."));
    EXPECT_EQ(window->input_ip->text(), QStringLiteral("198.51.100.20")) << "the field keeps its text";
    EXPECT_TRUE(read_log_lines().empty()) << "no block line is written";

    // An address outside the list is written as before.
    window->input_ip->setText(QStringLiteral("203.0.113.20"));
    window->action_block_ip();
    EXPECT_EQ(read_log_lines().size(), 1u);
}

TEST_F(BlockActionsTest, BlockIpSaysNothingAboutABadValueOfAnotherKey)
{
    Settings s = load_config();
    s["max_blocked_addresses"] = "lots";
    s["block_duration_minutes"] = -5;
    ASSERT_TRUE(save_config(s));
    auto window = make_window();

    MessageBoxAnswerer answerer;
    // Bad values of other keys may be reported on stderr; capturing it keeps the run quiet while
    // the test checks that no box appears.
    testing::internal::CaptureStderr();
    window->input_ip->setText(QStringLiteral("203.0.113.21"));
    window->action_block_ip();
    testing::internal::GetCapturedStderr();
    for (const auto& box : answerer.boxes())
        ADD_FAILURE() << "unexpected box: " << box.title.toStdString() << ": " << box.text.toStdString();
    EXPECT_EQ(read_log_lines().size(), 1u) << "the block line is written";
}

TEST_F(BlockActionsTest, RowMenuUnblocksAfterConfirmation)
{
    auto window = make_window(options_with_firewall());
    // The source is on the block list, which is what makes the row menu offer an unblock.
    ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), {{"203.0.113.7", fixed_now(), std::nullopt, "SSH Brute-Force", "22"}})
                    .ok);
    // The alert's source is the IPv4-mapped IPv6 form, yet the menu names and unblocks the plain
    // IPv4 address; the hostname row gets no menu at all.
    window->add_alert(sample_alert("::ffff:203.0.113.7"));
    AlertRecord hostname = sample_alert("scanner.example");
    window->add_alert(hostname);

    EXPECT_EQ(window->row_menu(1), nullptr) << "no menu for a source that is no address";
    // The caller owns the returned menu, so it is held in a unique_ptr.
    std::unique_ptr<QMenu> menu(window->row_menu(0));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* action = menu->actions().front();
    EXPECT_EQ(action->text(), QStringLiteral("Unblock 203.0.113.7"));

    {
        // Answering No to the question unblocks nothing.
        MessageBoxAnswerer no(QMessageBox::No);
        action->trigger();
        ASSERT_EQ(no.boxes().size(), 1u);
        EXPECT_EQ(no.boxes()[0].icon, QMessageBox::Question);
        EXPECT_EQ(no.boxes()[0].title, QStringLiteral("Unblock Address"));
        EXPECT_EQ(no.boxes()[0].text,
                  QStringLiteral("Lift the firewall block of 203.0.113.7?\n\nA later attack from it is blocked again."));
        EXPECT_TRUE(unblocked.empty());
    }
    {
        // Answering Yes shows the question and then the result, so two boxes appear and the entry
        // leaves the block list.
        MessageBoxAnswerer yes(QMessageBox::Yes);
        action->trigger();
        ASSERT_EQ(yes.boxes().size(), 2u);
        EXPECT_EQ(yes.boxes()[1].title, QStringLiteral("Address Unblocked"));
        EXPECT_EQ(yes.boxes()[1].text, QStringLiteral("203.0.113.7 is no longer blocked."));
    }
    EXPECT_EQ(unblocked, std::vector<std::string>{"203.0.113.7"});
    EXPECT_TRUE(read_block_list(BLOCK_LIST_FILE()).value->entries.empty());

    // The action stays usable after the entry is gone; a failing firewall call now gives a
    // critical box with its message appended.
    unblock_error = "nft is not installed";
    MessageBoxAnswerer yes(QMessageBox::Yes);
    action->trigger();
    ASSERT_EQ(yes.boxes().size(), 2u);
    EXPECT_EQ(yes.boxes()[1].icon, QMessageBox::Critical);
    EXPECT_EQ(yes.boxes()[1].title, QStringLiteral("Unblock Error"));
    EXPECT_EQ(yes.boxes()[1].text, QStringLiteral("Failed to unblock 203.0.113.7: nft is not installed"));
}

} // namespace
} // namespace vantrel::test
