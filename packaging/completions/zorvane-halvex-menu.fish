# fish completion for zorvane-halvex-menu, the desktop entry's command: it takes the launcher's
# options and passes them on, so it completes as zorvane-halvex does (zorvane-halvex.fish).
complete -c zorvane-halvex-menu -w zorvane-halvex
