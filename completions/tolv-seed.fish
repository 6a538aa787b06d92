# fish completion for tolv-seed: the option names with one or two hyphens, folders for the
# three path options, nothing in particular for the other values.

# The tool takes no file arguments.
complete -c tolv-seed -f

complete -c tolv-seed -o agent -l agent -x -d 'Agent ID for attribution'
complete -c tolv-seed -o api -l api -x -d 'MCP API base URL'
complete -c tolv-seed -o api-key -l api-key -x -d 'MCP API key (Bearer token)'
complete -c tolv-seed -o claude-md -l claude-md -d 'Also import CLAUDE.md files'
complete -c tolv-seed -o code-path -l code-path -r -F -d 'Code root for the CLAUDE.md scan'
complete -c tolv-seed -o dry-run -l dry-run -d 'Preview without storing'
complete -c tolv-seed -o max-chars -l max-chars -x -d 'Max bytes per section'
complete -c tolv-seed -o memory-path -l memory-path -r -F -d 'Memory scan folder'
complete -c tolv-seed -o plan-path -l plan-path -r -F -d 'Plan scan folder'
complete -c tolv-seed -o plans -l plans -d 'Also import plan documents'
complete -c tolv-seed -o server -l server -x -d 'MCP server ID'
