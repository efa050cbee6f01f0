# fish completion for zorvane-halvex. The theme and skin names come from the launcher's own
# listings at completion time, so that they follow the program that is installed.

function __zorvane_halvex_names -a option
    set -l launcher (commandline -opc)[1]
    command $launcher --$option </dev/null 2>/dev/null | string split ' ' | string match -v ''
end

complete -c zorvane-halvex -f
complete -c zorvane-halvex -l help -d 'Print the help and exit'
complete -c zorvane-halvex -l version -d 'Print the version line and exit'
complete -c zorvane-halvex -l theme -x -a '(__zorvane_halvex_names theme)' -d 'Colour theme'
complete -c zorvane-halvex -l skin -x -a '(__zorvane_halvex_names skin)' -d 'Photo skin'
complete -c zorvane-halvex -l geometry -x -d 'Window size the banner shows (WxH)'
complete -c zorvane-halvex -l fullscreen -d 'Add fullscreen to the address'
complete -c zorvane-halvex -l port -x -d 'Loopback port, 0 for any free one'
complete -c zorvane-halvex -l no-open -d 'Do not open the browser'
complete -c zorvane-halvex -l verbose -d 'Print the start banner'
complete -c zorvane-halvex -l quiet -d 'Print no start banner'
complete -c zorvane-halvex -l screenshot -r -F -d 'Write the embedded picture to FILE.png'
