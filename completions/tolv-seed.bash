# bash completion for tolv-seed                                  -*- shell-script -*-
# Completes the option names (-name and --name), files and folders for the three path
# options and nothing for the values of the other options. Works with or without the
# bash-completion package.

_tolv_seed_options="agent api api-key claude-md code-path dry-run max-chars memory-path plan-path plans server"
# Options that take a value; the value may be the next word, even one that begins with "-".
_tolv_seed_valued="agent api api-key code-path max-chars memory-path plan-path server"

# Prints the option name of WORD ("-name", "--name" or either with "=value"), or nothing
# when WORD is not written like an option.
_tolv_seed_name() {
  local word=$1
  case $word in
    --) return ;;
    --*) word=${word#--} ;;
    -?*) word=${word#-} ;;
    *) return ;;
  esac
  printf '%s' "${word%%=*}"
}

# Succeeds when NAME is one of the options that take a value.
_tolv_seed_takes_value() {
  case " $_tolv_seed_valued " in
    *" $1 "*) return 0 ;;
  esac
  return 1
}

# Adds the files and folders that begin with $1 to COMPREPLY, each prefixed with $2.
_tolv_seed_paths() {
  local prefix=$1 lead=$2 path
  # Names may hold blanks: tell readline to quote them and add "/" to folders.
  compopt -o filenames 2>/dev/null
  while IFS= read -r path; do
    COMPREPLY+=("$lead$path")
  done < <(compgen -f -- "$prefix")
}

# Completes the value of option NAME that begins with PREFIX; LEAD goes before each result.
_tolv_seed_value() {
  case $1 in
    memory-path | plan-path | code-path) _tolv_seed_paths "$2" "$3" ;;
  esac
}

_tolv_seed() {
  COMPREPLY=()
  local cword=$COMP_CWORD
  local cur=${COMP_WORDS[cword]}
  local i=1 word name

  # Walk the words before the cursor the way the tool parses them, so that a value is never
  # taken for an option and nothing is offered once parsing has ended.
  while ((i < cword)); do
    word=${COMP_WORDS[i]}
    name=$(_tolv_seed_name "$word")
    if [[ -z $name ]]; then
      return 0 # "--", "-" or a plain word: the tool ignores everything after it
    fi
    if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
      # With "=" in COMP_WORDBREAKS, "-name=value" arrives as "-name", "=", "value".
      if ((i + 1 == cword)); then
        _tolv_seed_value "$name" "" ""
        return 0
      fi
      if ((i + 2 == cword)); then
        _tolv_seed_value "$name" "$cur" ""
        return 0
      fi
      ((i += 3))
      continue
    fi
    if [[ $word != *=* ]] && _tolv_seed_takes_value "$name"; then
      if ((i + 1 == cword)); then
        _tolv_seed_value "$name" "$cur" ""
        return 0
      fi
      ((i += 2))
      continue
    fi
    ((i += 1))
  done

  case $cur in
    -*=*)
      # "-name=value" as one word, when "=" does not break words.
      _tolv_seed_value "$(_tolv_seed_name "$cur")" "${cur#*=}" "${cur%%=*}="
      ;;
    --*)
      local opt
      for opt in $_tolv_seed_options; do
        [[ --$opt == "$cur"* ]] && COMPREPLY+=("--$opt")
      done
      ;;
    -* | "")
      local opt
      for opt in $_tolv_seed_options; do
        [[ -$opt == "$cur"* ]] && COMPREPLY+=("-$opt")
      done
      ;;
  esac
  return 0
}

complete -F _tolv_seed tolv-seed
