# bash completion for pluvex. Plain bash (compgen, compopt): it needs nothing
# from the bash-completion package, which loads it on demand from its
# completions folder.

_pluvex() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # The options that take a value, and what the value is.
    case $prev in
        --labels | --plot | --report)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        -o | --output-dir)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -t | --type)
            mapfile -t COMPREPLY < <(compgen -W "wav wavex rf64 w64 aiff aif aifc caf flac au snd sd2 paf sf nist voc avr" -- "$cur")
            return
            ;;
        --bits)
            mapfile -t COMPREPLY < <(compgen -W "16 24 32 float" -- "$cur")
            return
            ;;
        --quality)
            mapfile -t COMPREPLY < <(compgen -W "fast normal best" -- "$cur")
            return
            ;;
        -j | --jobs)
            mapfile -t COMPREPLY < <(compgen -W "1 2 4 8 $(nproc 2>/dev/null)" -- "$cur")
            return
            ;;
        --gain | --clip-level)
            # A number: nothing to offer.
            COMPREPLY=()
            return
            ;;
    esac

    # After --, every word is a file.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    done

    if [[ $cur == -* ]]; then
        local options="-n --dry-run --labels --plot -i --in-place -o --output-dir -f --force -t --type --bits --float
                       -j --jobs -q --quiet --report -h --help -V --version --restore --exact --gain --clip-level
                       --quality --no-dither --same-gain"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _pluvex pluvex
