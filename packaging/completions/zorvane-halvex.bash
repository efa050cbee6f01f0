# bash completion for zorvane-halvex and zorvane-halvex-menu           -*- shell-script -*-
# The theme and skin names come from the launcher's own listings at completion time, so that
# they follow the program that is installed. The menu command takes the launcher's options and
# passes them on; its listing is the launcher's, asked with input from /dev/null so that no
# failure of it can wait for a key. Installed under both names, since bash-completion loads a
# completion by the command's name.

_zorvane_halvex() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
    --theme | --skin)
        local names
        names=$("${words[0]}" "$prev" </dev/null 2>/dev/null) || return
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
        return
        ;;
    --screenshot)
        _filedir
        return
        ;;
    --geometry | --port)
        return
        ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--help --version --theme --skin --geometry --fullscreen
            --port --no-open --verbose --quiet --screenshot' -- "$cur"))
    fi
} &&
    complete -F _zorvane_halvex zorvane-halvex zorvane-halvex-menu

# ex: filetype=sh
