#pragma once

// The session's plain value types in one include. Each lives in its own header,
// named after it; BrowserSession gives them their short names
// (BrowserSession::RemoteEndpoint, ...).

#include "app/session/BackendLogsSnapshot.h"
#include "app/session/BrowserSessionAppBackendStatus.h"
#include "app/session/BrowserSessionBackendDefinition.h"
#include "app/session/BrowserSessionBackendSectionModel.h"
#include "app/session/BrowserSessionHostedWebApp.h"
#include "app/session/BrowserSessionKestroAgentConnectionStateError.h"
#include "app/session/BrowserSessionKestroAgentState.h"
#include "app/session/BrowserSessionPassphrasePromptRequest.h"
#include "app/session/BrowserSessionPortForwardHistoryEntry.h"
#include "app/session/BrowserSessionRemoteCommandError.h"
#include "app/session/BrowserSessionRemoteCommandResult.h"
#include "app/session/BrowserSessionRemoteEndpoint.h"
#include "app/session/BrowserSessionRepositorySource.h"
