-- Plenwick's backend schema: the shared years, their members and their cards, with
-- the access rules that keep every shared year private to its owner and members.
--
-- Apply it once to the hosted project (SQL editor, or psql as the project's owner
-- role). Running it again is harmless: every object is created if missing or
-- replaced, and the grants and rules are rebuilt from scratch.
--
-- It relies on what the hosted service provides: the roles anon and authenticated,
-- auth.users(id) and auth.uid().

begin;

-- ---------------------------------------------------------------------------
-- Tables
-- ---------------------------------------------------------------------------

-- One row per shared year. id is the row id (made by the program); timeline_id is
-- the local year id that every member's copy of the year carries.
create table if not exists public.shared_timelines (
  id          uuid primary key,
  timeline_id uuid not null unique,
  name        text not null,
  year        bigint not null,
  language    text not null,
  owner_id    uuid not null references auth.users (id) on delete cascade,
  is_public   boolean not null default false,
  share_code  text unique,
  created_at  timestamptz not null default now(),
  updated_at  timestamptz not null default now()
);
create index if not exists shared_timelines_owner_id_idx on public.shared_timelines (owner_id);

-- One row per membership of a user in a shared year (by the shared row's id).
create table if not exists public.timeline_collaborators (
  id                 uuid primary key default gen_random_uuid(),
  shared_timeline_id uuid not null references public.shared_timelines (id) on delete cascade,
  user_id            uuid not null references auth.users (id) on delete cascade,
  role               text not null check (role in ('owner', 'editor', 'viewer')),
  joined_at          timestamptz not null default now(),
  unique (shared_timeline_id, user_id)
);
create index if not exists timeline_collaborators_user_id_idx on public.timeline_collaborators (user_id);

-- One row per uploaded card, addressed by the card id, filed under the local year id.
create table if not exists public.sync_cards (
  id               uuid primary key,
  timeline_id      uuid not null references public.shared_timelines (timeline_id) on delete cascade,
  week             bigint not null,
  year             bigint not null,
  "timestamp"      timestamptz not null,
  notes            text,
  image_data       text,
  last_modified_by uuid not null,
  last_modified    timestamptz not null
);
create index if not exists sync_cards_timeline_id_idx on public.sync_cards (timeline_id);

-- ---------------------------------------------------------------------------
-- Privileges. The hosted service grants everything on new public objects to the
-- API roles; take it all back and give only what the program needs. The column
-- list on shared_timelines keeps id, timeline_id, owner_id and created_at fixed.
-- ---------------------------------------------------------------------------

revoke all on table public.shared_timelines, public.timeline_collaborators, public.sync_cards
  from public, anon, authenticated;

grant select on table public.shared_timelines, public.timeline_collaborators, public.sync_cards
  to anon;

grant select, insert, delete on table public.shared_timelines to authenticated;
grant update (name, year, language, is_public, share_code, updated_at)
  on table public.shared_timelines to authenticated;
grant select, delete on table public.timeline_collaborators to authenticated;
grant select, insert, update, delete on table public.sync_cards to authenticated;

-- ---------------------------------------------------------------------------
-- Helpers for the row rules. Rules that query each other's tables would recurse,
-- so they call these instead: they run as the tables' owner, which row rules do
-- not apply to, and live in a schema the API does not expose.
-- ---------------------------------------------------------------------------

create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to authenticated;

-- The caller owns the shared row.
create or replace function private.is_owner(shared_row uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.shared_timelines t
    where t.id = shared_row and t.owner_id = (select auth.uid())
  )
$$;

-- The caller holds a membership of the shared row, in any role.
create or replace function private.is_member(shared_row uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.timeline_collaborators c
    where c.shared_timeline_id = shared_row and c.user_id = (select auth.uid())
  )
$$;

-- The caller may change the shared row's year: its owner, or an editor or owner member.
create or replace function private.is_writer(shared_row uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select private.is_owner(shared_row) or exists (
    select 1 from public.timeline_collaborators c
    where c.shared_timeline_id = shared_row and c.user_id = (select auth.uid())
      and c.role in ('editor', 'owner')
  )
$$;

-- The caller may read the cards of a year (by local year id).
create or replace function private.can_read_year(year_id uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.shared_timelines t
    where t.timeline_id = year_id
      and (t.owner_id = (select auth.uid())
           or exists (select 1 from public.timeline_collaborators c
                      where c.shared_timeline_id = t.id and c.user_id = (select auth.uid())))
  )
$$;

-- The caller may write the cards of a year (by local year id).
create or replace function private.can_write_year(year_id uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.shared_timelines t
    where t.timeline_id = year_id
      and (t.owner_id = (select auth.uid())
           or exists (select 1 from public.timeline_collaborators c
                      where c.shared_timeline_id = t.id and c.user_id = (select auth.uid())
                        and c.role in ('editor', 'owner')))
  )
$$;

revoke all on function private.is_owner(uuid), private.is_member(uuid), private.is_writer(uuid),
  private.can_read_year(uuid), private.can_write_year(uuid)
  from public, anon, authenticated;
grant execute on function private.is_owner(uuid), private.is_member(uuid), private.is_writer(uuid),
  private.can_read_year(uuid), private.can_write_year(uuid)
  to authenticated;

-- ---------------------------------------------------------------------------
-- Only the owner changes a year's share code or visibility. Members may rename a
-- year or give it another year; the column grant already keeps owner_id fixed.
-- The trigger runs as the caller, so the deployer's own SQL is not affected.
-- ---------------------------------------------------------------------------

create or replace function private.guard_shared_timeline_update() returns trigger
language plpgsql set search_path = ''
as $$
begin
  if current_user = 'authenticated'
     and old.owner_id is distinct from (select auth.uid())
     and (new.share_code is distinct from old.share_code
          or new.is_public is distinct from old.is_public) then
    raise exception using
      errcode = '42501',
      message = 'only the owner of a shared year can change its share code or visibility';
  end if;
  return new;
end
$$;
revoke all on function private.guard_shared_timeline_update() from public, anon, authenticated;

drop trigger if exists shared_timelines_guard_update on public.shared_timelines;
create trigger shared_timelines_guard_update
  before update on public.shared_timelines
  for each row execute function private.guard_shared_timeline_update();

-- ---------------------------------------------------------------------------
-- Row rules. uid is (select auth.uid()), evaluated once per statement; for an
-- anonymous call it is null and matches nothing, and no rule admits anon at all.
-- Owner checks on shared_timelines read the row's own column: a freshly inserted
-- row must pass the read rule when it is returned.
-- ---------------------------------------------------------------------------

alter table public.shared_timelines enable row level security;
alter table public.timeline_collaborators enable row level security;
alter table public.sync_cards enable row level security;

drop policy if exists shared_timelines_select on public.shared_timelines;
drop policy if exists shared_timelines_insert on public.shared_timelines;
drop policy if exists shared_timelines_update on public.shared_timelines;
drop policy if exists shared_timelines_delete on public.shared_timelines;

create policy shared_timelines_select on public.shared_timelines
  for select to authenticated
  using (owner_id = (select auth.uid()) or private.is_member(id));
create policy shared_timelines_insert on public.shared_timelines
  for insert to authenticated
  with check (owner_id = (select auth.uid()));
create policy shared_timelines_update on public.shared_timelines
  for update to authenticated
  using (owner_id = (select auth.uid()) or private.is_writer(id))
  with check (owner_id = (select auth.uid()) or private.is_writer(id));
create policy shared_timelines_delete on public.shared_timelines
  for delete to authenticated
  using (owner_id = (select auth.uid()));

-- Memberships are made only by join_shared_timeline(); a member may leave and an
-- owner may remove a member.
drop policy if exists timeline_collaborators_select on public.timeline_collaborators;
drop policy if exists timeline_collaborators_delete on public.timeline_collaborators;

create policy timeline_collaborators_select on public.timeline_collaborators
  for select to authenticated
  using (user_id = (select auth.uid()) or private.is_owner(shared_timeline_id));
create policy timeline_collaborators_delete on public.timeline_collaborators
  for delete to authenticated
  using (user_id = (select auth.uid()) or private.is_owner(shared_timeline_id));

-- A card belongs to the shared row with its timeline_id. An upsert that meets an
-- existing card must pass the update rule on that existing row, so nobody takes a
-- card id of a year they cannot write.
drop policy if exists sync_cards_select on public.sync_cards;
drop policy if exists sync_cards_insert on public.sync_cards;
drop policy if exists sync_cards_update on public.sync_cards;
drop policy if exists sync_cards_delete on public.sync_cards;

create policy sync_cards_select on public.sync_cards
  for select to authenticated
  using (private.can_read_year(timeline_id));
create policy sync_cards_insert on public.sync_cards
  for insert to authenticated
  with check (private.can_write_year(timeline_id) and last_modified_by = (select auth.uid()));
create policy sync_cards_update on public.sync_cards
  for update to authenticated
  using (private.can_write_year(timeline_id))
  with check (private.can_write_year(timeline_id) and last_modified_by = (select auth.uid()));
create policy sync_cards_delete on public.sync_cards
  for delete to authenticated
  using (private.can_write_year(timeline_id));

-- ---------------------------------------------------------------------------
-- Joining by share code: the one way into a shared year. No row rule can allow
-- "read a row if you know its code" without letting everyone list all codes.
-- ---------------------------------------------------------------------------

create or replace function public.join_shared_timeline(code text) returns json
language plpgsql volatile security definer set search_path = ''
as $$
declare
  caller uuid := (select auth.uid());
  found_row public.shared_timelines;
begin
  if caller is null then
    raise exception using errcode = '42501', message = 'sign in to join a shared year';
  end if;

  if code is not null and code <> '' and char_length(code) <= 64 then
    select * into found_row
    from public.shared_timelines t
    where t.share_code = code
    order by t.created_at, t.id
    limit 1;

    if not found then
      select * into found_row
      from public.shared_timelines t
      where lower(t.share_code) = lower(code)
      order by t.created_at, t.id
      limit 1;
    end if;
  end if;

  if found_row.id is null then
    raise sqlstate 'PT404' using message = 'timeline not found';
  end if;

  insert into public.timeline_collaborators (id, shared_timeline_id, user_id, role, joined_at)
  values (gen_random_uuid(), found_row.id, caller, 'editor', now())
  on conflict (shared_timeline_id, user_id) do nothing;

  return to_json(found_row);
end
$$;

revoke all on function public.join_shared_timeline(text) from public, anon, authenticated;
grant execute on function public.join_shared_timeline(text) to authenticated;

commit;
