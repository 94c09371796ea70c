# bash completion for kalmo                                   -*- shell-script -*-
# SPDX-License-Identifier: MIT
# Installed as share/bash-completion/completions/kalmo; by hand:
#   source tools/completion/kalmo.bash

# The IPv4 addresses and names of the local interfaces, for -i.
_kalmo_interfaces() {
    local line
    if command -v ip > /dev/null 2>&1; then
        while read -r line; do
            set -- $line
            printf '%s\n%s\n' "$2" "${4%/*}"
        done < <(ip -o -4 addr show 2> /dev/null)
    fi
}

_kalmo() {
    local cur prev words cword
    if declare -F _init_completion > /dev/null 2>&1; then
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="discover watch setup interfaces ui help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            discover | watch | setup | interfaces | ui | help)
                command=${words[i]}
                break
                ;;
        esac
    done

    local listing="-i --interface -t --type -o --output --id --mac --name --subnet -O --columns
                   --sort --no-header --json-lines -q --quiet -h --help"
    local options
    case $command in
        "") options="-h --help --version" ;;
        discover) options="$listing -w --window --expect --settle --max-window --max-readers" ;;
        watch) options="$listing --cycle --timeout --duration --max-readers --no-initial --exec -v --verbose" ;;
        setup) options="--ip --mask --gateway --port --dhcp --enable --name -p --port-type --mac
                        -i --interface -w --window --verify-window --no-verify -n --dry-run --force
                        --plan -o --output -q --quiet -h --help" ;;
        interfaces) options="-o --output -a --all -h --help" ;;
        ui) options="-i --interface -t --type --listen --password-file --no-open --cycle --timeout
                     --max-readers -h --help" ;;
        help) options="" ;;
    esac

    # Values of the option before the cursor.
    case $prev in
        -i | --interface)
            COMPREPLY=($(compgen -W "$(_kalmo_interfaces)" -- "$cur"))
            return
            ;;
        -t | --type)
            # A comma-separated list: complete its last item.
            local done_part="" last=$cur
            if [[ $cur == *,* ]]; then
                done_part=${cur%,*},
                last=${cur##*,}
            fi
            COMPREPLY=($(compgen -P "$done_part" -W "lan-ipv4 wlan-ipv4 lan-ipv6 wlan-ipv6 all" -- "$last"))
            [[ ${#COMPREPLY[@]} -eq 1 ]] && compopt -o nospace 2> /dev/null
            return
            ;;
        -o | --output)
            if [[ $command == setup ]]; then
                COMPREPLY=($(compgen -W "table csv" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "table csv json library-csv library-xml xml" -- "$cur"))
            fi
            return
            ;;
        --plan)
            compopt -o filenames 2> /dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -p | --port-type)
            COMPREPLY=($(compgen -W "lan wlan auto" -- "$cur"))
            return
            ;;
        --dhcp | --enable)
            COMPREPLY=($(compgen -W "on off" -- "$cur"))
            return
            ;;
        --exec)
            COMPREPLY=($(compgen -c -- "$cur"))
            return
            ;;
        --password-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --listen)
            COMPREPLY=($(compgen -W "127.0.0.1: [::1]:" -- "$cur"))
            compopt -o nospace 2> /dev/null
            return
            ;;
        --sort | -O | --columns | --id | --mac | --name | --subnet | -w | --window | --expect | \
            --settle | --max-window | --max-readers | --cycle | --timeout | --duration | --ip | --mask | --gateway | \
            --port | --verify-window)
            # A value of the user's own.
            return
            ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    if [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "discover watch setup interfaces ui" -- "$cur"))
        return
    fi
    if [[ $cur == -* || -z $cur ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
} &&
    complete -F _kalmo kalmo

# ex: filetype=sh
