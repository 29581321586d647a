-- What a hosted project already has and the local test backend must make itself:
-- the API roles, the auth schema with its users, sessions and refresh tokens,
-- auth.uid(), and the hosted default grants on the public schema.
-- Applied before ../schema.sql on a throwaway cluster only; never on a hosted project.

\set ON_ERROR_STOP on

begin;

do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticator') then
    create role authenticator login noinherit;
  end if;
end
$$;

grant anon, authenticated to authenticator;

-- Password hashing (crypt, gen_salt) lives outside the API schema, as hosted.
create schema if not exists extensions;
create extension if not exists pgcrypto with schema extensions;

create schema if not exists auth;

create table if not exists auth.users (
  id                   uuid primary key default gen_random_uuid(),
  email                text unique check (email = lower(email)),
  encrypted_password   text,
  email_confirmed_at   timestamptz,
  confirmation_sent_at timestamptz,
  created_at           timestamptz not null default now(),
  updated_at           timestamptz not null default now(),
  -- An anonymous user has neither e-mail nor password; every other user has both.
  is_anonymous         boolean not null default false,
  check (is_anonymous or (email is not null and encrypted_password is not null))
);

create table if not exists auth.sessions (
  id         uuid primary key default gen_random_uuid(),
  user_id    uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

-- Refresh tokens are kept as their SHA-256 only; a token is shown once, to its client.
create table if not exists auth.refresh_tokens (
  id         bigint generated always as identity primary key,
  token_hash text not null unique,
  user_id    uuid not null references auth.users (id) on delete cascade,
  session_id uuid not null references auth.sessions (id) on delete cascade,
  parent_id  bigint references auth.refresh_tokens (id) on delete set null,
  revoked    boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists refresh_tokens_session_id_idx on auth.refresh_tokens (session_id);

-- The caller's user id from the verified claims of this request; null when anonymous.
create or replace function auth.uid() returns uuid
language sql stable
as $$
  select nullif(
    nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub',
    ''
  )::uuid
$$;

revoke all on all tables in schema auth from public;
grant usage on schema auth to anon, authenticated;
revoke all on function auth.uid() from public;
grant execute on function auth.uid() to anon, authenticated;

-- The hosted service grants everything new in public to the API roles; the schema
-- has to take back what it does not mean to give, and the tests show when it forgets.
grant usage on schema public to anon, authenticated;
alter default privileges in schema public grant all on tables to anon, authenticated;
alter default privileges in schema public grant all on sequences to anon, authenticated;
alter default privileges in schema public grant all on functions to anon, authenticated;

commit;
