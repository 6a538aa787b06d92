# A throw-away PostgreSQL 15 cluster for the benchmarks, sourced by them (sh: `. bench/pg_cluster.sh`):
#   pg_cluster_start DIR   initdb in DIR/pg (as the postgres user when run as root) and start it,
#                          reached through a unix socket in DIR/sock only; fsync stays on
#   pg_cluster_stop DIR    an immediate stop, for the scripts' traps (never fails)
#   new_pg DIR             a new empty database; its URI in DB
PGBIN=/usr/lib/postgresql/15/bin
as_postgres() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_cluster_start() {
  mkdir "$1/pg" "$1/sock"
  [ "$(id -u)" = 0 ] && chown postgres "$1/pg" "$1/sock"
  as_postgres "$PGBIN/initdb" -D "$1/pg" -U tolv -A trust -E UTF8 --locale=C >/dev/null
  as_postgres "$PGBIN/pg_ctl" -D "$1/pg" -l "$1/sock/pg.log" -w \
    -o "-c listen_addresses='' -k $1/sock -c max_connections=200 -c shared_buffers=256MB" start >/dev/null
}
pg_cluster_stop() {
  [ -d "$1/pg" ] && as_postgres "$PGBIN/pg_ctl" -D "$1/pg" -m immediate stop >/dev/null 2>&1 || true
}
PG_DB_N=0
new_pg() {
  PG_DB_N=$((PG_DB_N + 1))
  psql -X -q "postgresql://tolv@/postgres?host=$1/sock" -c "CREATE DATABASE bench_$PG_DB_N" >/dev/null
  DB="postgresql://tolv@/bench_$PG_DB_N?host=$1/sock"
}
