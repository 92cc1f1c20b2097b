# shellcheck shell=bash disable=SC2154  # the variables and helpers of bench/run, which sources this
# bench/run --small N: the fixed cost of a pass. Sourced by bench/run once the servers run;
# defines small_passes, which times N one-row passes of each client, alternated, and prints
# a Markdown table of median CPU (user+sys) and wall time per pass.
# SMALL_BEFORE=/path/to/adapter-sql adds the same passes of another build, for before/after.

small_passes() {  # small_passes N
  local n=$1 certs=$ADAPTER_TEST_PG_CERTS
  pg_admin -c "create table small_docs (id bigint primary key, body text not null);
               insert into small_docs values (1, 'one row');
               grant select on small_docs to public"
  my_admin -e "CREATE TABLE small_docs (id BIGINT PRIMARY KEY, body TEXT NOT NULL);
               INSERT INTO small_docs VALUES (1, 'one row')"
  local q='select id as address, body as text, id from small_docs'
  local pg="host=127.0.0.1 port=$ADAPTER_TEST_PG_PORT dbname=adapter_test user=$ADAPTER_TEST_PG_TRUST_USER"
  # name | dsn | extra TOML lines
  small_config() {
    printf 'corpus = "small"\ndsn = "%s"\nquery = "%s"\ncursor_column = "id"\n%b' "$2" "$q" "$3" >"$work/small-$1.toml"
  }
  small_config pg_plain "$pg sslmode=disable" ""
  small_config pg_ca "$pg sslmode=require" "tls_ca = \"$certs/ca.crt\"\n"
  small_config pg_roots "$pg sslmode=require" ""
  small_config my_plain "env:BENCH_MY_DSN" ""
  small_config my_tls "env:BENCH_MY_DSN" "tls = true\ntls_ca = \"$ADAPTER_TEST_MY_CERTS/ca.crt\"\n"
  (
    umask 077
    printf '[client]\nuser=%s\npassword=%s\n' "$ADAPTER_TEST_MY_NATIVE_USER" "$ADAPTER_TEST_MY_NATIVE_PASSWORD" >"$work/my.cnf"
  )
  export BENCH_MY_DSN="mysql://$ADAPTER_TEST_MY_NATIVE_USER:$ADAPTER_TEST_MY_NATIVE_PASSWORD@127.0.0.1:$ADAPTER_TEST_MY_PORT/adapter_test"

  local my_sql="select id as address, body as text, id from small_docs order by id"
  local mariadb=(mariadb "--defaults-extra-file=$work/my.cnf" --default-character-set=utf8mb4 --quick --batch --raw
    -h 127.0.0.1 -P "$ADAPTER_TEST_MY_PORT" adapter_test -e "$my_sql")
  python3 - "$adapter" "${SMALL_BEFORE:-}" "$work" "$pg_bin/psql" "$pg" "$certs/ca.crt" \
    "$ADAPTER_TEST_MY_CERTS/ca.crt" "$q" "${mariadb[@]}" >"$work/small.json" <<'PY'
import json, sys
adapter, before, work, psql, pg, pg_ca, my_ca, q, *mariadb = sys.argv[1:]
sql = f"select * from ({q}) as morvek_source order by id"
# (name, config, exit status): the built-in roots do not hold the test CA, so that pass
# reaches the handshake, looks its issuer up among them and fails as it must.
passes = [("pg_plain", 0), ("pg_ca", 0), ("pg_roots", 1), ("my_plain", 0), ("my_tls", 0)]
clients = [{"name": "interface", "argv": [adapter, "--morvek-interface"], "status": 0}]
for name, status in passes:
    argv = ["--morvek-interface", "1", "--config", f"{work}/small-{name}.toml"]
    clients.append({"name": name, "argv": [adapter] + argv, "status": status})
    if before:
        clients.append({"name": name + "@before", "argv": [before] + argv, "status": status})
clients += [
    {"name": "psql_plain", "argv": [psql, "-X", "-q", "-A", "-t", pg + " sslmode=disable", "-c", sql], "status": 0},
    {"name": "psql_ca", "argv": [psql, "-X", "-q", "-A", "-t", f"{pg} sslmode=verify-full sslrootcert={pg_ca}",
                                 "-c", sql], "status": 0},
    {"name": "mariadb_plain", "argv": mariadb[:2] + ["--skip-ssl"] + mariadb[2:], "status": 0},
    {"name": "mariadb_tls", "argv": mariadb[:2] + [f"--ssl-ca={my_ca}", "--ssl-verify-server-cert"] + mariadb[2:],
     "status": 0},
]
json.dump(clients, sys.stdout)
PY
  say "timing $n one-row passes of each client, alternated"
  SMALL_STDERR=$work/small.err python3 "$root/bench/small_passes.py" "$n" "$work/small.json" >"$work/small.out" ||
    { sed 's/^/  /' "$work/small.err" >&2; exit 1; }

  local load_after
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "## One-row passes (\`bench/run --small $n\`, medians of $n, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown))"
    echo
    echo "Load average before and after: $load_before / $load_after on $cores cores."
    echo
    echo "| pass | CPU ms | wall ms | target (CPU) |"
    echo "|---|---:|---:|---|"
    local name cpu wall _
    while read -r name cpu wall _; do
      local what target=""
      case ${name%@before} in
        interface) what="adapter-sql --morvek-interface (start and exit only)" ;;
        pg_plain) what="adapter-sql, PostgreSQL, sslmode=disable"; target="≤ 10" ;;
        pg_ca) what="adapter-sql, PostgreSQL, sslmode=require, tls_ca"; target="≤ 15" ;;
        pg_roots) what="adapter-sql, PostgreSQL, sslmode=require, built-in roots (fails verification)" ;;
        my_plain) what="adapter-sql, MariaDB, no TLS"; target="≤ 10" ;;
        my_tls) what="adapter-sql, MariaDB, tls = true, tls_ca"; target="≤ 15" ;;
        psql_plain) what="psql, sslmode=disable" ;;
        psql_ca) what="psql, sslmode=verify-full, sslrootcert" ;;
        mariadb_plain) what="mariadb --skip-ssl" ;;
        mariadb_tls) what="mariadb --ssl-ca --ssl-verify-server-cert" ;;
      esac
      [[ $name != *@before ]] || { what="$what (before: SMALL_BEFORE)"; target=""; }
      if [ -n "$target" ]; then
        target="$target: $(LC_ALL=C awk -v c="$cpu" -v t="${target#≤ }" 'BEGIN { print (c <= t) ? "met" : "missed" }')"
      fi
      echo "| $what | $cpu | $wall | $target |"
    done <"$work/small.out"
  } | tee "$build/bench-small-$n.md"
}
