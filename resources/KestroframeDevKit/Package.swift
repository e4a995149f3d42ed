// swift-tools-version:5.9
// The package of a debuggable KestroContent: build it and point the content
// framework's debug mode at the product.
import PackageDescription

let package = Package(
    name: "KestroframeDevKit",
    products: [.executable(name: "KestroContent", targets: ["KestroContent"])],
    targets: [.executableTarget(name: "KestroContent", path: "Sources/KestroContent")]
)
