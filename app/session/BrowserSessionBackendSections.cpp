// The backend statuses as one flat list and as the start page's sections, one
// per repository. Built afresh on every call from the session's tables.

#include "app/session/BrowserSession.h"

#include "app/session/BackendRepositorySettings.h"
#include "platform/values/UnicodeText.h"

#include <algorithm>

namespace wendar {

namespace {

// Names compare as a person reads a list in the user's language, without regard
// to case. One key per name, made once.
void sortByDisplayName(std::vector<BrowserSession::AppBackendStatus>& statuses) {
    // Each status is paired with its key so the key is computed once per name rather than at each
    // comparison. stable_sort keeps statuses with equal keys in their incoming order, and the
    // sorted statuses are moved back into the same slots.
    std::vector<std::pair<std::string, BrowserSession::AppBackendStatus>> keyed;
    keyed.reserve(statuses.size());
    for (auto& status : statuses) {
        std::string key = localizedCaseInsensitiveSortKey(status.displayName);
        keyed.emplace_back(std::move(key), std::move(status));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) {
        statuses[i] = std::move(keyed[i].second);
    }
}

// The section is titled with the URL's full string, carries that URL's catalogue failure if one is
// recorded, and lists its members sorted by name.
BrowserSession::BackendSectionModel remoteSection(const URL& url, std::vector<BrowserSession::AppBackendStatus> group,
                                                  const std::unordered_map<URL, std::string>& failures) {
    BrowserSession::BackendSectionModel section;
    if (auto failure = failures.find(url); failure != failures.end()) {
        section.loadFailure = failure->second;
    }
    section.title = url.absoluteString();
    section.repositoryURL = url;
    sortByDisplayName(group);
    section.backends = std::move(group);
    return section;
}

} // namespace

// Comparing canonically composed forms makes precomposed and decomposed spellings of the same text
// equal; stable_sort then keeps their incoming order. The key is recomputed at each comparison.
void BrowserSession::sortInPlainOrder(std::vector<std::string>& identifiers) {
    std::stable_sort(identifiers.begin(), identifiers.end(), [](const std::string& a, const std::string& b) {
        return canonicallyComposed(a) < canonicallyComposed(b);
    });
}

// Backends defined in the catalogue come first, in sortedBackendIdentifiers order, and only when
// they have a status. Statuses with no definition follow in the map's iteration order.
std::vector<BrowserSession::AppBackendStatus> BrowserSession::currentBackendStatuses() const {
    std::vector<AppBackendStatus> statuses;
    for (const std::string& identifier : sortedBackendIdentifiers(catalogue_.definitions())) {
        if (auto status = backendStatusByIdentifier_.find(identifier); status != backendStatusByIdentifier_.end()) {
            statuses.push_back(status->second);
        }
    }
    for (const auto& [identifier, status] : backendStatusByIdentifier_) {
        if (!catalogue_.definitions().contains(identifier)) {
            statuses.push_back(status);
        }
    }
    return statuses;
}

std::vector<BrowserSession::BackendSectionModel> BrowserSession::currentBackendSections() const {
    // Groups in the order in which their first member was met.
    std::vector<std::pair<RepositorySource, std::vector<AppBackendStatus>>> groups;
    // A backend with no recorded source falls into the local group. Groups are found by a linear
    // search, so their order is that of first appearance in the status map.
    for (const auto& [identifier, status] : backendStatusByIdentifier_) {
        auto source = catalogue_.sources().find(identifier);
        const RepositorySource key =
            source != catalogue_.sources().end() ? source->second : RepositorySource::local();
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (group == groups.end()) {
            groups.emplace_back(key, std::vector<AppBackendStatus>{});
            group = groups.end() - 1;
        }
        group->second.push_back(status);
    }
    // Returns a copy of the matching group, or an empty list when no backend came from that
    // source.
    auto groupOf = [&](const RepositorySource& key) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        return group != groups.end() ? group->second : std::vector<AppBackendStatus>{};
    };

    std::vector<BackendSectionModel> sections;
    const BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    // The local section exists only while the setting is on. When it is off, local backends appear
    // in no section, because the leftover loop below skips the local group.
    if (settings.defaults.boolean(settings.localBackendsEnabledKey)) {
        BackendSectionModel local;
        local.title = "Your backends (Beta)";
        local.isLocal = true;
        local.canCreateNewBackend = true;
        local.backends = groupOf(RepositorySource::local());
        sortByDisplayName(local.backends);
        // Every local folder shows in this one section, and so do their failures.
        for (const URL& url : catalogue_.repositoryURLs()) {
            auto failure = catalogue_.failures().find(url);
            if (url.isFileURL() && failure != catalogue_.failures().end()) {
                local.loadFailure = local.loadFailure ? *local.loadFailure + "\n" + failure->second : failure->second;
            }
        }
        sections.push_back(std::move(local));
    }
    // Each non-file repository in the catalogue gets a section in catalogue order, even when no
    // backend belongs to it, so a failed or empty repository still shows.
    for (const URL& url : catalogue_.repositoryURLs()) {
        if (!url.isFileURL()) {
            sections.push_back(remoteSection(url, groupOf(RepositorySource::remote(url)), catalogue_.failures()));
        }
    }
    // Remaining groups come from remote sources whose URL is no longer among the catalogue's
    // repositories; they are appended after, in the order first met.
    for (const auto& [source, members] : groups) {
        if (source.sourceCase() == RepositorySource::Case::local ||
            std::find(catalogue_.repositoryURLs().begin(), catalogue_.repositoryURLs().end(), *source.url()) != catalogue_.repositoryURLs().end()) {
            continue;
        }
        sections.push_back(remoteSection(*source.url(), members, catalogue_.failures()));
    }
    return sections;
}

} // namespace wendar
