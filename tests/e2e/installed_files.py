"""What the install rules put under a prefix: (path under the prefix, mode, the source file it is
a copy of, relative to the tree's root; None for the built launcher). The install test, the
release test and the .deb's check read it."""

ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]

INSTALLED = [
    ("bin/zorvane-halvex", 0o755, None),
    ("bin/zorvane-halvex-menu", 0o755, "packaging/zorvane-halvex-menu"),
    ("share/applications/org.zorvane.halvex.desktop", 0o644,
     "packaging/org.zorvane.halvex.desktop"),
    ("share/bash-completion/completions/zorvane-halvex", 0o644,
     "packaging/completions/zorvane-halvex.bash"),
    ("share/bash-completion/completions/zorvane-halvex-menu", 0o644,
     "packaging/completions/zorvane-halvex.bash"),
    ("share/doc/zorvane-halvex/README.md", 0o644, "README.md"),
    ("share/fish/vendor_completions.d/zorvane-halvex.fish", 0o644,
     "packaging/completions/zorvane-halvex.fish"),
    ("share/fish/vendor_completions.d/zorvane-halvex-menu.fish", 0o644,
     "packaging/completions/zorvane-halvex-menu.fish"),
    *((f"share/icons/hicolor/{n}x{n}/apps/zorvane-halvex.png", 0o644,
       f"packaging/icons/zorvane-halvex-{n}.png") for n in ICON_SIZES),
    ("share/icons/hicolor/scalable/apps/zorvane-halvex.svg", 0o644,
     "packaging/zorvane-halvex.svg"),
    ("share/man/man1/zorvane-halvex.1", 0o644, "packaging/zorvane-halvex.1"),
    ("share/man/man1/zorvane-halvex-menu.1", 0o644, "packaging/zorvane-halvex-menu.1"),
    ("share/metainfo/org.zorvane.halvex.metainfo.xml", 0o644,
     "packaging/org.zorvane.halvex.metainfo.xml"),
    ("share/zsh/vendor-completions/_zorvane-halvex", 0o644,
     "packaging/completions/_zorvane-halvex"),
]
