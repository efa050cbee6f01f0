# bash completion for zorvane-halvex                                   -*- shell-script -*-
# The theme and skin names come from the launcher's own listings at completion time, so that
# they follow the program that is installed.

_zorvane_halvex() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
    --theme | --skin)
        local names
        names=$("${words[0]}" "$prev" 2>/dev/null) || return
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
    complete -F _zorvane_halvex zorvane-halvex

# ex: filetype=sh
