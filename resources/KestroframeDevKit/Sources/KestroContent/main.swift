// A content process to debug: it starts, reports its arguments and waits.
import Foundation

print("KestroContent (dev kit) arguments: \(CommandLine.arguments.dropFirst())")
RunLoop.main.run()
