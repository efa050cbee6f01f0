# zsh -f zsh_complete.zsh FPATH-DIR OUT LINE
# Types LINE and a Tab into an interactive zsh under compinit, with FPATH-DIR first on fpath, and
# writes every match that the completion offers to OUT, one a line; OUT.done marks the end.
zmodload zsh/zpty || { print -u2 "zsh/zpty is missing"; exit 3 }
dir=$1 out=$2 line=$3
: >$out
zpty -b z zsh -f -i
# A pseudo-terminal's output must be read, or the shell stops when its buffer is full.
drain() { local junk; while zpty -r -t z junk 2>/dev/null; do :; done }
wait_for() {
  local i
  for i in {1..200}; do
    drain
    [[ -e $1 ]] && return 0
    sleep 0.05
  done
  print -u2 "zsh did not get to $1"
  return 1
}
zpty -w z "PROMPT='' RPROMPT=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# Every compadd that adds matches also writes them to OUT; those that only ask (-O, -A, -D) not.
zpty -w z "compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; local -a found; builtin compadd -A found \"\$@\"; print -l -r -- \$found >>${(q)out}; builtin compadd \"\$@\" }"
zpty -w z "zstyle ':completion:*' menu no; : >${(q)out}.ready"
wait_for $out.ready || exit 1
# The Tab completes; Ctrl-U empties the line afterwards, and the next command runs only once the
# completion has finished.
zpty -w -n z "$line"$'\t'$'\025'
zpty -w z ": >${(q)out}.done"
wait_for $out.done || exit 1
zpty -d z
