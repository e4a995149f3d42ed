/*
 * Runs "ssh -G" without blocking and answers the reply when it ends. run starts the tool and hands
 * a heap-allocated Run, holding the process and the reply, to the completion callback. finished
 * takes ownership of the Run, collects the termination status and both outputs, and answers with
 * the parsed dictionary, the parser's error or the platform's error.
 */
#include "services/processes/SSHConfigTool.h"

#include "platform/ipc/GlibPtr.h"
#include "platform/ipc/ValueCoding.h"
#include "platform/values/HomeFolder.h"
#include "services/processes/SSHConfigOutputParser.h"

#include <sys/stat.h>

namespace wendar {

namespace {

// The Run is owned by the pending communicate call from run until finished deletes it.
struct Run {
    ipc::GlibPtr<GSubprocess> process;
    ipc::Reply reply;
};

std::string textOf(GBytes* bytes) {
    if (!bytes) {
        return {};
    }
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data ? data : "", size);
}

void finished(GObject*, GAsyncResult* result, gpointer data) {
    // Wrapping the Run first frees it, with its process and reply, on every return path.
    std::unique_ptr<Run> run(static_cast<Run*>(data));
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    GError* error = nullptr;
    // Both buffers are wrapped straight away, so they are released even when the call fails.
    gboolean ok = g_subprocess_communicate_finish(run->process.get(), result, &out, &err, &error);
    ipc::GlibPtr<GBytes> standardOutput(out);
    ipc::GlibPtr<GBytes> standardError(err);
    if (!ok) {
        run->reply.fail(ipc::errorFromGError(error));
        g_error_free(error);
        return;
    }
    SSHConfigOutputParser::ToolResult toolResult;
    GSubprocess* process = run->process.get();
    // A tool ended by a signal reports that signal's number, which the parser treats like a
    // non-zero exit status.
    toolResult.terminationStatus = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process)
                                                                        : g_subprocess_get_term_sig(process);
    toolResult.standardOutput = textOf(standardOutput.get());
    toolResult.standardError = textOf(standardError.get());

    SSHConfigOutputParser parser([](const std::string& path) { return expandingTildeInPath(path); },
                                 [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    });
    try {
        // parse throws for a failed run, for output that is not UTF-8 and for a missing host name
        // or user; each of these becomes the reply's failure.
        run->reply.send({parser.parse(toolResult)});
    } catch (const ipc::IpcError& failure) {
        run->reply.fail(failure);
    }
}

} // namespace

void SSHConfigTool::run(const std::string& destination, ipc::Reply reply) {
    // Standard input is inherited, and destination's text needs to live only until
    // g_subprocess_newv returns.
    const char* argv[] = {"/usr/bin/ssh", "-G", "--", destination.c_str(), nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(
        argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE |
                               G_SUBPROCESS_FLAGS_STDIN_INHERIT),
        &error);
    if (!process) {
        // The launch error as the platform reports it.
        reply.fail(ipc::errorFromGError(error));
        g_error_free(error);
        return;
    }
    // The Run takes over the reference that g_subprocess_newv returned.
    auto* run = new Run{ipc::GlibPtr<GSubprocess>(process), std::move(reply)};
    // Completes once both pipes are at their end and the tool has exited.
    g_subprocess_communicate_async(process, nullptr, nullptr, finished, run);
}

} // namespace wendar
