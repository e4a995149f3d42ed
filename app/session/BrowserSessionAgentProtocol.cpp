// What the session does with the agent's byte stream: the verdict on its protocol
// version header, and the handler of each line keyword (the link reads both).

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"
#include "platform/values/Base64.h"
#include "platform/values/UnicodeText.h"

#include <limits>
#include <string_view>

namespace wendar {

namespace {

// The version compared against the number in an AGENT_VERSION reply: only a lower number starts an
// auto-update, while an equal or higher one is just logged.
constexpr uint32_t expectedAgentVersion = 2;

// A prefix longer than the text yields the whole text from substr, so the comparison is simply
// false and nothing is thrown.
bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The line split at every space, runs of spaces collapsed: no word is empty.
std::vector<std::string> wordList(std::string_view line) {
    // Example: "  a  b " gives ["a", "b"], since an empty word is never added when end equals
    // position.
    std::vector<std::string> words;
    size_t position = 0;
    while (position < line.size()) {
        size_t end = line.find(' ', position);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > position) {
            words.emplace_back(line.substr(position, end - position));
        }
        position = end + 1;
    }
    return words;
}

// The line split at its first `splits` spaces, empty fields kept; the last field
// is the rest of the line, spaces included.
std::vector<std::string> fieldList(std::string_view line, size_t splits) {
    // Example: fieldList("ERROR  boom x", 2) gives ["ERROR", "", "boom x"]. The empty second field
    // is what the ERROR handler rejects as a missing identifier. With fewer spaces than splits,
    // fewer fields come back.
    std::vector<std::string> fields;
    size_t position = 0;
    while (fields.size() < splits) {
        size_t space = line.find(' ', position);
        if (space == std::string_view::npos) {
            break;
        }
        fields.emplace_back(line.substr(position, space - position));
        position = space + 1;
    }
    fields.emplace_back(line.substr(position));
    return fields;
}

// Decimal with an optional leading "+" or "-", nothing else, and within T.
template <typename T> std::optional<T> decimalNumber(std::string_view text) {
    // A lone sign, such as "+" or "-", leaves the text empty and is rejected. Whitespace and any
    // other character fail the digit check.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long long magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        unsigned digit = unsigned(c - '0');
        // Rejects a digit that would carry the magnitude past unsigned long long before the
        // multiply, so no wraparound can slip a huge number through as a small one.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if constexpr (std::numeric_limits<T>::is_signed) {
            // The magnitude of the type's minimum, computed without overflow.
            const auto limit = static_cast<unsigned long long>(-(std::numeric_limits<T>::min() + 1)) + 1;
            if (magnitude > limit) {
                return std::nullopt;
            }
            // Builds the negative value as -(magnitude - 1) - 1 so the type's minimum never has to
            // be negated. For int32_t, "-2147483648" gives magnitude 2147483648, equal to the
            // limit, and becomes -2147483647 - 1.
            return magnitude == 0 ? T(0) : static_cast<T>(-static_cast<long long>(magnitude - 1) - 1);
        } else {
            // "-0" is zero; any other negative number does not fit.
            return magnitude == 0 ? std::optional<T>(T(0)) : std::nullopt;
        }
    }
    // Example: "4294967296" as uint32_t exceeds the maximum by one and yields none.
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(magnitude);
}

// The text of a Base64 value whose bytes are UTF-8; none otherwise.
std::optional<std::string> base64Text(std::string_view value) {
    // Both a bad Base64 value and decoded bytes that are not UTF-8 yield none, so the caller
    // cannot tell the two apart.
    std::optional<Bytes> bytes = base64Decoded(value);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// Builds the table the link dispatches on: the header verdict goes to handleAgentHeader, and each
// line keyword maps to a handler that receives the line. Each handler captures this directly.
AgentLink::Handlers BrowserSession::agentLinkHandlers() {
    AgentLink::Handlers handlers;
    handlers.log = [this](const std::string& line) { log(line); };
    handlers.header = [this](AgentLink::Header header, uint32_t version) { handleAgentHeader(header, version); };
    auto& lines = handlers.lines;
    lines["STATE"] = [this](const std::string& line) { handleStateMessage(line); };
    lines["INSTALL_OK"] = [this](const std::string& line) {
        // Everything after "INSTALL_OK " is taken as the identifier, spaces included. Passing no
        // remote timestamp keeps the previously recorded one, because updateBackendStatus falls
        // back to it for every state but notInstalled.
        const std::string identifier = line.substr(std::string_view("INSTALL_OK ").size());
        updateBackendStatus(identifier, AppBackendStatus::State::stopped(), std::nullopt);
        // erase returns how many entries were removed, so a restart happens only when an install
        // was marked to be followed by a start.
        if (pendingBackendAutoRestartAfterInstall_.erase(identifier) > 0) {
            startBackend(identifier);
        }
    };
    lines["INSTALL_ERROR"] = [this](const std::string& line) {
        // Fields are keyword, identifier, and the rest of the line as the message.
        const std::vector<std::string> fields = fieldList(line, 2);
        const std::string& identifier = fields[1];
        const std::string messagePart = fields.size() > 2 ? fields[2] : std::string();
        std::string message = "Install failed";
        if (!messagePart.empty()) {
            // The message is tried as Base64-encoded UTF-8 text. If it is not that, the raw text
            // is shown as it came.
            message = base64Text(messagePart).value_or(messagePart);
        }
        // A failed install cancels any pending restart, reload, and reload endpoints for that
        // backend before the error state and alert.
        pendingBackendAutoRestartAfterInstall_.erase(identifier);
        backendsNeedingReloadAfterRestart_.erase(identifier);
        pendingReloadEndpointsByBackend_.erase(identifier);
        updateBackendStatus(identifier, AppBackendStatus::State::error(message), std::nullopt);
        showBackendInstallFailedAlert(identifier, message);
    };
    lines["ERROR"] = [this](const std::string& line) {
        const std::vector<std::string> fields = fieldList(line, 2);
        const std::string& identifier = fields[1];
        if (identifier.empty()) {
            log("ERROR message missing identifier '" + line + "'");
            return;
        }
        // Unlike INSTALL_ERROR, the message here is used raw and is never Base64-decoded.
        const std::string message = fields.size() > 2 ? fields[2] : std::string("Unknown error");
        updateBackendStatus(identifier, AppBackendStatus::State::error(message), std::nullopt);
        showBackendStartFailedAlert(identifier, message);
    };
    lines["LOGS_ERROR"] = [this](const std::string& line) { handleLogsErrorMessage(line); };
    lines["LOGS_APPEND"] = [this](const std::string& line) { handleLogsAppendMessage(line); };
    lines["LOGS_RESET"] = [this](const std::string& line) { handleLogsResetMessage(line); };
    lines["LOGS"] = [this](const std::string& line) { handleLogsMessage(line); };
    lines["APP_ADD"] = [this](const std::string& line) { handleAppAddMessage(line); };
    lines["APP_REMOVE"] = [this](const std::string& line) { handleAppRemoveMessage(line); };
    lines["APP_CLEAR"] = [this](const std::string& line) {
        // Only this handler strips its keyword: the rest of the line after "APP_CLEAR " is passed
        // on, while the others receive the whole line.
        handleAppClearMessage(line.substr(std::string_view("APP_CLEAR ").size()));
    };
    lines["AGENT_VERSION"] = [this](const std::string& line) {
        // The answer is counted first, which may send an owed question, and the version is judged
        // after that.
        handleAgentAnswered();
        handleAgentVersion(line);
    };
    return handlers;
}

void BrowserSession::handleAgentHeader(AgentLink::Header header, uint32_t version) {
    switch (header) {
    // Both an unreadable header and an older one lead to a rebuild. startAgentAutoUpdate clears
    // the pending announcement, so the check at the end does nothing after it.
    case AgentLink::Header::garbage:
        startAgentAutoUpdate();
        return;
    case AgentLink::Header::newer:
        showAgentProtocolTooNewAlert(version);
        resetAgentProtocolState();
        kestroAgentConnectedAnnouncementPending_ = false;
        // Not connected for the pages, so no command of our protocol reaches it;
        // and not an error that installing again would mend: that would replace
        // the newer agent with this older one.
        setKestroAgentState(KestroAgentState::tooNew("The remote kestroagent (protocol version " +
                                                     std::to_string(version) +
                                                     ") is newer than this version of Wendar supports (up to version 2)."));
        return;
    case AgentLink::Header::current:
        // The link's header only gives the protocol version; the agent's own version is asked for
        // next, and an older one triggers an update in handleAgentVersion.
        sendVersionQuery();
        break;
    case AgentLink::Header::older:
        startAgentAutoUpdate();
        break;
    }
    // Reached after a current header, when connectRunningAgent or an install earlier found the
    // link open but the header not yet accepted.
    if (kestroAgentConnectedAnnouncementPending_) {
        announceAgentConnectedOnceOpen();
    }
}

void BrowserSession::sendVersionQuery() {
    // This query does not raise agentQuestionsAsked_. handleAgentAnswered caps the answered count
    // at the asked count, so its reply leaves the counters balanced.
    const std::string query = "VERSION\n";
    std::weak_ptr<BrowserSession> weakSelf = weak_from_this();
    sendInTask(
        KestroSSHClientMessage::KestroAgentData{std::vector<uint8_t>(query.begin(), query.end())},
        [weakSelf] {
            if (auto self = weakSelf.lock()) {
                self->log("sent VERSION query");
            }
        },
        [weakSelf](std::exception_ptr error) {
            if (auto self = weakSelf.lock()) {
                self->log("failed to send VERSION query: " + describeError(error));
            }
        });
}

void BrowserSession::checkAgentAnswers() {
    // The answer check runs only with a configured timeout, on an open link, with the agent
    // connected, and while no rebuild is underway.
    if (!agentAnswerTimeout || !agentLink_.isOpen() || kestroAgentState_ != KestroAgentState::connected() ||
        agentRebuildUnderway_) {
        return;
    }
    if (agentStreamQuestionPending_ || agentQuestionsAnswered_ < agentQuestionsAsked_) {
        // The command may sit behind that question: once it is answered, ask again.
        agentQuestionOwed_ = true;
        return;
    }
    askAgentVersion(false);
}

void BrowserSession::askAgentVersion(bool asStreamPart) {
    // Counted at once on the session's side, while agentQuestionsHandedOver_ grows only after the
    // flush reports back, and the silence watch compares against that second count.
    ++agentQuestionsAsked_;
    const std::string query = "VERSION\n";
    std::weak_ptr<BrowserSession> weak = weak_from_this();
    const std::stop_token channel = agentLink_.channelStopToken();
    // Straight onto the link's queue, so the question keeps its place behind what
    // the session queued before it.
    kestroSSHSocket_->q().async([weak, channel, link = kestroSSHSocket_,
                                 bytes = std::vector<uint8_t>(query.begin(), query.end()), asStreamPart] {
        // Results travel back to the main queue and are dropped if the session is gone or the
        // channel's stop token has fired. That keeps a question sent on an earlier channel from
        // touching the counters of the new one.
        auto reportOnMain = [weak, channel](std::exception_ptr failure) {
            DispatchQueue::main().async([weak, channel, failure] {
                auto self = weak.lock();
                if (!self || channel.stop_requested()) {
                    return;
                }
                if (failure) {
                    self->log("failed to send VERSION query: " + describeError(failure));
                    return;
                }
                self->log("sent VERSION query");
                ++self->agentQuestionsHandedOver_;
                self->noteAgentStirred();
                self->watchAgentSilence();
            });
        };
        try {
            if (asStreamPart) {
                // A stream part is written with sendAgentDataStreamPart, and anything else goes
                // out as one whole agent-data message.
                link->sendAgentDataStreamPart(bytes);
            } else {
                link->send(KestroSSHClientMessage::KestroAgentData{bytes});
            }
        } catch (...) {
            reportOnMain(std::current_exception());
            return;
        }
        // The wait for the answer starts once the question has left for the SSH client.
        link->flush([reportOnMain] { reportOnMain(nullptr); });
    });
}

void BrowserSession::watchAgentSilence() {
    // agentSilenceWatch_ holds the id of the running watch, and 0 means none is running. Each new
    // watch takes a fresh id from agentSilenceWatchesStarted_, so a loop whose id no longer
    // matches ends itself.
    if (agentSilenceWatch_ != 0) {
        return;
    }
    agentSilenceWatch_ = ++agentSilenceWatchesStarted_;
    spawn([](std::weak_ptr<BrowserSession> weak, unsigned watch, std::stop_token channel) -> Task<void> {
        for (;;) {
            std::chrono::milliseconds wait{0};
            {
                auto self = weak.lock();
                if (!self || self->agentSilenceWatch_ != watch) {
                    co_return;
                }
                // True while some question that has left for the SSH client still lacks an answer.
                const bool awaited = self->agentQuestionsAnswered_ < self->agentQuestionsHandedOver_;
                // A channel that ended, or an agent being rebuilt, is someone else's to report.
                if (channel.stop_requested() || !awaited || !self->agentAnswerTimeout ||
                    self->kestroAgentState_ != KestroAgentState::connected() || self->agentRebuildUnderway_) {
                    self->agentSilenceWatch_ = 0;
                    co_return;
                }
                // Sleeps what is left by the session's clock and reads it again on
                // waking: a clock that is not the machine's may have moved otherwise.
                const auto now = self->clock->now();
                // Example: last stirred at 10 s with a 5 s timeout and now at 12.3 s gives a 2700
                // ms sleep. ceil makes sure the wake is not just short of the deadline.
                const auto deadline = self->agentLastStirred_ + *self->agentAnswerTimeout;
                if (now >= deadline) {
                    self->agentSilenceWatch_ = 0;
                    self->log("kestroagent did not answer its VERSION query in time: taking it as stopped");
                    self->handleAgentStopped();
                    co_return;
                }
                wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            }
            // A stopped channel cuts the sleep short, and the next pass sees stop_requested and
            // ends the watch.
            co_await sleepFor(wait, channel);
        }
    }(weak_from_this(), agentSilenceWatch_, agentLink_.channelStopToken()));
}

void BrowserSession::noteAgentStirred() {
    // Marks the start of the answer deadline; it is called when a question has been flushed toward
    // the agent.
    agentLastStirred_ = clock->now();
}

void BrowserSession::handleAgentAnswered() {
    // An unsolicited answer cannot push the answered count past the asked count.
    if (agentQuestionsAnswered_ < agentQuestionsAsked_) {
        ++agentQuestionsAnswered_;
    }
    askOwedAgentQuestion();
}

void BrowserSession::askOwedAgentQuestion() {
    // The owed question waits until no stream question is pending and every counted question has
    // been answered.
    if (agentQuestionOwed_ && !agentStreamQuestionPending_ &&
        agentQuestionsAnswered_ == agentQuestionsAsked_) {
        agentQuestionOwed_ = false;
        checkAgentAnswers();
    }
}

void BrowserSession::handleAgentStopped() {
    kestroAgentConnectedAnnouncementPending_ = false;
    resetAgentProtocolState();
    // The same reason text is used for the agent's error state and for each backend that was left
    // waiting.
    const std::string reason = KestroAgentDeploymentError::agentStopped().errorDescription();
    setKestroAgentState(KestroAgentState::error(reason));
    // Whatever waited for the agent's word will not get it.
    std::vector<std::pair<std::string, bool>> waiting; // identifier, was installing
    // Identifiers are gathered first and updated afterwards, so backendStatusByIdentifier_ is not
    // written to while it is being walked.
    for (const auto& [identifier, status] : backendStatusByIdentifier_) {
        using Case = AppBackendStatus::State::Case;
        const Case state = status.state.stateCase();
        if (state == Case::installing || state == Case::starting || state == Case::stopping ||
            state == Case::removing) {
            waiting.emplace_back(identifier, state == Case::installing);
        }
    }
    for (const auto& [identifier, wasInstalling] : waiting) {
        pendingBackendAutoStart_.erase(identifier);
        pendingBackendAutoRestartAfterInstall_.erase(identifier);
        backendsNeedingReloadAfterRestart_.erase(identifier);
        pendingReloadEndpointsByBackend_.erase(identifier);
        updateBackendStatus(identifier, AppBackendStatus::State::error(reason), std::nullopt);
        // Only a backend that was installing gets an alert; starting, stopping, or removing ones
        // only change state.
        if (wasInstalling) {
            showBackendInstallFailedAlert(identifier, reason);
        }
    }
}

void BrowserSession::handleStateMessage(const std::string& line) {
    // Expected layout: keyword, identifier, state token, then optional key=value words. Example:
    // "STATE web RUNNING pid=4312 repo_ts=1700000000000" gives running(4312) with that timestamp.
    const std::vector<std::string> words = wordList(line);
    if (words.size() < 3) {
        log("Malformed STATE message '" + line + "'");
        return;
    }
    const std::string& identifier = words[1];
    const std::string& token = words[2];
    int32_t pid = 0;
    std::optional<int64_t> repositoryTimestamp;
    for (size_t index = 3; index < words.size(); ++index) {
        const std::string& option = words[index];
        if (hasPrefix(option, "pid=")) {
            // An unparsable or out-of-range pid leaves 0, and a repeated option keeps the last
            // valid value. Unknown options are ignored.
            if (auto value = decimalNumber<int32_t>(std::string_view(option).substr(4))) {
                pid = *value;
            }
        } else if (hasPrefix(option, "repo_ts=")) {
            if (auto value = decimalNumber<int64_t>(std::string_view(option).substr(8))) {
                repositoryTimestamp = *value;
            }
        }
    }
    if (token == "RUNNING") {
        updateBackendStatus(identifier, AppBackendStatus::State::running(pid), repositoryTimestamp);
    } else if (token == "STOPPED") {
        updateBackendStatus(identifier, AppBackendStatus::State::stopped(), repositoryTimestamp);
    } else if (token == "NOT_INSTALLED") {
        // No timestamp is passed, and updateBackendStatus drops the remote timestamp for this
        // state in any case.
        updateBackendStatus(identifier, AppBackendStatus::State::notInstalled(), std::nullopt);
    } else {
        log("Unknown state token '" + token + "' in kestroagent message '" + line + "'");
    }
}

void BrowserSession::handleAgentVersion(const std::string& line) {
    const std::vector<std::string> words = wordList(line);
    std::optional<uint32_t> version;
    if (words.size() >= 2) {
        // Example: "AGENT_VERSION 1" gives 1 and starts an update, while "AGENT_VERSION x" is
        // logged as malformed and changes nothing.
        version = decimalNumber<uint32_t>(words[1]);
    }
    if (!version) {
        log("Malformed AGENT_VERSION message '" + line + "'");
        return;
    }
    const std::string n = std::to_string(*version);
    // The number 2 in the text and the comparison below both come from expectedAgentVersion.
    log("kestroagent version " + n + " (expected 2)");
    if (*version < expectedAgentVersion) {
        log("kestroagent version " + n + " is older than expected (2), triggering auto-update");
        startAgentAutoUpdate();
    }
}

} // namespace wendar
