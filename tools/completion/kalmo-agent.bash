# bash completion for kalmo-agent                             -*- shell-script -*-
# SPDX-License-Identifier: MIT
# Installed as share/bash-completion/completions/kalmo-agent; by hand:
#   source tools/completion/kalmo-agent.bash

_kalmo_agent() {
    local cur prev words cword
    if declare -F _init_completion > /dev/null 2>&1; then
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    case $prev in
        --config | --tls-ca | --tls-cert | --tls-key | --password-file | --state-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2> /dev/null
            return
            ;;
        -i | --interface)
            local line names=""
            if command -v ip > /dev/null 2>&1; then
                while read -r line; do
                    set -- $line
                    names+=" $2 ${4%/*}"
                done < <(ip -o -4 addr show 2> /dev/null)
            fi
            COMPREPLY=($(compgen -W "$names" -- "$cur"))
            return
            ;;
        --broker | --site | --cycle | --timeout | --setup-verify | --will-delay | --max-readers | --username)
            # A value of the user's own.
            return
            ;;
    esac

    COMPREPLY=($(compgen -W "-h --help --version --config --broker --site -i --interface
                             --cycle --timeout --setup-verify --will-delay --max-readers
                             --tls-ca --tls-cert --tls-key --username --password-file --state-file --allow-setup
                             --home-assistant -v --verbose" -- "$cur"))
} &&
    complete -F _kalmo_agent kalmo-agent

# ex: filetype=sh
