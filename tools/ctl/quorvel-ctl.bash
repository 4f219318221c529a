# bash completion for quorvel-ctl
# WAV files and folders, with bash-completion's helper where it is installed.
_quorvel_ctl_wav() {
    if declare -F _filedir >/dev/null; then
        _filedir wav
    else
        COMPREPLY=($(compgen -f -X '!*.wav' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
_quorvel_ctl() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        # Without the bash-completion package (which the package recommends):
        # the words as bash splits them, commands and options still complete.
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    fi

    local commands="send status watch ls recordings monitor help"
    local global="--host --port --stream-port --timeout --help --version"
    case $prev in
        --host | -H)
            declare -F _known_hosts_real >/dev/null && _known_hosts_real -- "$cur"
            return
            ;;
        --port | -p | --stream-port | --timeout | -t | --count | -n | --seconds | -s)
            return
            ;;
        --left | -l | --right | -r | --mono | -m)
            COMPREPLY=($(compgen -W "$(seq 1 32)" -- "$cur"))
            return
            ;;
        --output | -o)
            _quorvel_ctl_wav
            return
            ;;
    esac
    [[ $cur == --*=* ]] && return

    # The command: the first word that is no option and no option's value.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --host | -H | --port | -p | --stream-port | --timeout | -t) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options=""
    case $command in
        send) options="--force --json" ;;
        status | ls | recordings) options="--json" ;;
        watch) options="--plain --count" ;;
        monitor) options="--left --right --mono --output --seconds --keep" ;;
        help)
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
        return
    fi
    case $command in
        send)
            # The command words as the client knows them; those that take a
            # number end in "_", and the number is typed after them.
            local list
            list=$("${words[0]}" send --help 2>/dev/null |
                sed -n '/^Command words:/,/^$/{s/^  //p}' | sed 's/N$//; s/YYYY-MM-DD_hh:mm:ss$//')
            COMPREPLY=($(compgen -W "$list" -- "$cur"))
            [[ ${COMPREPLY[0]-} == *_ ]] && compopt -o nospace
            ;;
        monitor)
            _quorvel_ctl_wav
            ;;
    esac
} &&
    complete -F _quorvel_ctl quorvel-ctl
