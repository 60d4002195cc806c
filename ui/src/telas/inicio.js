// The home screen: this computer's ID and the server state, the recent connections, the notices
// that concern the user now, and the form to call another computer. Every action goes to the
// action record the application root gives; the screen never calls the backend.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { caixaAlerta, copiarTexto, erroCampo, etiquetaCodigo } from '../kit/formularios.js';
import { Toast } from '../kit/toast.js';
import { agruparId, agruparIdProsa, analisarId, nomeDoParceiro, nomeSeguro, t } from '../textos.js';
import { agrupar, buscar, elementoStatus, imagemContato, pareceId } from '../conta/agenda_lista.js';
import logo from '../imagens/ondix-simbolo.svg';

const BADGE = {
  registrando: ['tag-amber', 'carregando', 'servidor.registrando'],
  conectando: ['tag-amber', 'carregando', 'servidor.conectando'],
  reconectando: ['tag-amber', 'carregando', 'servidor.reconectando'],
  online: ['tag-green', 'wifi', 'servidor.online'],
  offline: ['tag-red', 'wifiOff', 'servidor.offline'],
};

const dois = (n) => String(n).padStart(2, '0');

function textoErroServidor(erro) {
  if (erro?.tipo === 'registro') return t('servidor.erro.registro');
  if (erro?.tipo === 'autenticacao') {
    if (erro.codigo === 'replaced') return t('servidor.erro.substituido');
    if (erro.codigo === 'upgrade_required') return t('servidor.erro.versao');
    return t('servidor.erro.autenticacao');
  }
  return t('servidor.erro.inacessivel');
}

// The controlled session's notice: what the partner cannot see or do comes first.
const TELA_CONTROLADA = {
  permissao: 'inicio.controlado.semTela.permissao',
  indisponivel: 'inicio.controlado.semTela.indisponivel',
  interrompida: 'inicio.controlado.semTela.interrompida',
};
function textoControlado(tela) {
  let chave = null;
  if (tela?.estado === 'sem_tela') chave = TELA_CONTROLADA[tela.motivo] ?? TELA_CONTROLADA.indisponivel;
  else if (tela?.estado === 'so_visualizacao') chave = 'inicio.controlado.soVisualizacao';
  return chave ? `${t(chave)} ${t('inicio.controlado.texto')}` : t('inicio.controlado.texto');
}

export function textoDuracaoRecente(segundos) {
  const m = Math.floor(Math.max(0, Number(segundos) || 0) / 60);
  if (m < 1) return t('inicio.recentes.menos');
  if (m < 60) return t('inicio.recentes.min', { min: m });
  return t('inicio.recentes.h', { h: Math.floor(m / 60), min: dois(m % 60) });
}

export function textoQuandoRecente(inicioMs, agora = new Date()) {
  const d = new Date(inicioMs);
  const hora = `${dois(d.getHours())}:${dois(d.getMinutes())}`;
  const hoje = new Date(agora.getFullYear(), agora.getMonth(), agora.getDate());
  const dia = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const dias = Math.round((hoje - dia) / 86400000);
  if (dias === 0) return t('inicio.recentes.hoje', { hora });
  if (dias === 1) return t('inicio.recentes.ontem', { hora });
  return t('inicio.recentes.data', { data: `${dois(d.getDate())}/${dois(d.getMonth() + 1)}`, hora });
}

export class HomeScreen {
  constructor(acoes) {
    this.acoes = acoes;
    this.servidor = { fase: 'conectando' };
    this.identidade = null;
    this.sessaoControlada = null;
    this.idTocado = false;
    this.avisoAtualizacao = null;
    this.agenda = null;
    this.ofertaAgenda = null;
    this.recentes = [];

    this.badge = h('span', { class: 'tag tag-lg badge-servidor' });
    this.anuncio = h('p', { class: 'visualmente-oculto', 'aria-live': 'polite' });
    this.botaoConfig = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone', 'aria-label': t('config.abrir'), title: t('config.abrir'),
      onclick: () => this.acoes.abrirConfiguracoes?.(),
    }, icone('engrenagem', { tamanho: 18 }));
    this.botaoSobre = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone', 'aria-label': t('sobre.abrir'), title: t('sobre.abrir'),
      onclick: () => this.acoes.abrirSobre?.(),
    }, icone('info', { tamanho: 18 }));
    // The About dialog comes with the update screens; until then its button stays out.
    this.botaoSobre.hidden = !acoes.abrirSobre;
    this.acoesCabecalho = h('div', { class: 'cabecalho-acoes' }, this.botaoConfig, this.botaoSobre);
    const cabecalho = h('header', { class: 'cabecalho' },
      h('div', { class: 'marca' },
        h('img', { class: 'marca-logo', src: logo, alt: '', width: '22', height: '19' }),
        h('h1', { class: 'marca-nome' }, t('app.nome'))),
      this.badge,
      this.anuncio,
      this.acoesCabecalho);

    this.avisos = h('div', { class: 'inicio-avisos', hidden: true });

    this.linhaId = h('div', { class: 'linha-id' });
    this.recentesTitulo = h('div', { class: 'recentes-cabecalho' });
    this.botaoLimpar = h('button', {
      type: 'button', class: 'btn btn-ghost btn-sm', title: t('inicio.recentes.limpar.dica'),
      onclick: () => this.acoes.limparRecentes?.(),
    }, t('inicio.recentes.limpar'));
    substituir(this.recentesTitulo, h('h3', { class: 'recentes-titulo' }, t('inicio.recentes.titulo')), this.botaoLimpar);
    this.listaRecentes = h('div', { class: 'recentes-lista' });
    this.descricaoEste = h('p', { class: 'cartao-descricao' }, t('inicio.este.descricao'));
    const cartaoEste = h('section', { class: 'cartao cartao-este', 'aria-labelledby': 'inicio-este-titulo' },
      h('div', { class: 'cartao-cabecalho' },
        h('h2', { class: 'cartao-titulo', id: 'inicio-este-titulo' }, t('inicio.este.titulo')),
        this.descricaoEste),
      h('div', { class: 'cartao-corpo' }, this.linhaId, this.recentesTitulo, this.listaRecentes));

    this.sugestoes = [];
    this.ativa = -1;
    this.listaSugestoes = h('ul', { id: 'parceiro-sugestoes', class: 'inicio-sugestoes', role: 'listbox', 'aria-label': t('inicio.agenda.titulo'), hidden: true });
    this.anuncioSugestoes = h('p', { class: 'visualmente-oculto', 'aria-live': 'polite' });
    this.campoId = h('input', {
      id: 'parceiro-id', class: 'entrada entrada-id', type: 'text', inputmode: 'numeric', autocomplete: 'off',
      spellcheck: 'false', autocapitalize: 'off', maxlength: '13', placeholder: t('inicio.parceiroId.placeholder'),
      'aria-describedby': 'parceiro-id-ajuda',
      oninput: () => this.aoDigitar(),
      onblur: () => this.aoSair(),
      onkeydown: (e) => this.teclaSugestoes(e),
    });
    this.ajudaId = h('p', { class: 'campo-ajuda', id: 'parceiro-id-ajuda' });
    this.botaoConectar = h('button', { type: 'submit', class: 'btn btn-primary btn-lg', 'aria-describedby': 'conectar-offline' },
      t('inicio.conectar'), icone('seta'));
    this.ajudaOffline = h('p', { class: 'campo-ajuda conectar-offline', id: 'conectar-offline', hidden: true }, t('inicio.conectar.offline'));
    this.blocoAgenda = h('section', { class: 'inicio-agenda', 'aria-labelledby': 'inicio-agenda-titulo', hidden: true });
    this.form = h('form', { class: 'form-conectar', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.conectar(); } },
      h('div', { class: 'campo' },
        h('label', { class: 'campo-label', for: 'parceiro-id' }, t('inicio.parceiroId')),
        h('div', { class: 'linha-conectar' }, h('div', { class: 'inicio-campo-busca' }, this.campoId, this.listaSugestoes), this.botaoConectar),
        this.anuncioSugestoes,
        this.ajudaId,
        this.ajudaOffline));
    const cartaoControlar = h('section', { class: 'cartao cartao-controlar', 'aria-labelledby': 'inicio-controlar-titulo' },
      h('div', { class: 'cartao-cabecalho' },
        h('h2', { class: 'cartao-titulo', id: 'inicio-controlar-titulo' }, t('inicio.controlar.titulo')),
        h('p', { class: 'cartao-descricao' }, t('inicio.controlar.descricao'))),
      h('div', { class: 'cartao-corpo' }, this.form, this.blocoAgenda));

    this.el = h('div', { class: 'tela-inicio' },
      cabecalho,
      h('main', { class: 'inicio-conteudo' }, this.avisos, h('div', { class: 'inicio-cartoes' }, cartaoEste, cartaoControlar)));

    this.desenharBadge();
    this.desenharAvisos();
    this.desenharId();
    this.desenharRecentes();
    this.validar(false);
  }

  // Setters
  definirServidor(servidor) {
    const anterior = this.servidor?.fase;
    this.servidor = servidor ?? { fase: 'conectando' };
    this.desenharBadge();
    this.desenharAvisos();
    this.desenharId();
    this.validar(false);
    this.desenharAgenda();
    if (this.servidor.fase !== anterior) {
      this.anuncio.textContent = t('servidor.rotulo', { estado: t(BADGE[this.servidor.fase]?.[2] ?? 'servidor.conectando') });
    }
  }

  definirIdentidade(identidade) {
    this.identidade = identidade ?? null;
    this.desenharId();
    this.validar(false);
  }

  definirRecentes(lista) {
    this.recentes = Array.isArray(lista) ? lista : [];
    this.desenharRecentes();
  }

  // While a fixed password admits without anyone accepting here, the card does not say that each
  // access needs to be accepted.
  definirAcessoSemConfirmacao(ligado) {
    this.descricaoEste.textContent = t(ligado ? 'inicio.este.descricao.semConfirmacao' : 'inicio.este.descricao');
  }

  definirSessaoControlada(sessao) {
    this.sessaoControlada = sessao ?? null;
    this.desenharAvisos();
  }

  definirAtualizacao(aviso) {
    this.avisoAtualizacao = aviso ?? null;
    this.desenharAvisos();
  }

  // The account's address book (sorted by name), or null without an account: the block under the
  // connect form lists it by group, online entries first.
  definirAgenda(agenda) {
    this.agenda = Array.isArray(agenda) ? agenda : null;
    const c = this.campoId;
    if (this.agenda) {
      c.maxLength = 80;
      c.inputMode = 'search';
      c.setAttribute('role', 'combobox');
      c.setAttribute('aria-autocomplete', 'list');
      c.setAttribute('aria-controls', 'parceiro-sugestoes');
      c.setAttribute('aria-expanded', String(!this.listaSugestoes.hidden));
    } else {
      c.maxLength = 13;
      c.inputMode = 'numeric';
      for (const a of ['role', 'aria-autocomplete', 'aria-controls', 'aria-expanded', 'aria-activedescendant']) c.removeAttribute(a);
      if (c.value.trim() !== '' && !pareceId(c.value)) c.value = '';
      this.fecharSugestoes();
    }
    this.desenharAgenda();
    this.atualizarSugestoes();
    this.validar(false);
  }

  // Name search: an address book is there and the text is not an ID being typed.
  get buscandoNome() {
    const texto = this.campoId.value;
    return !!this.agenda && texto.trim() !== '' && !pareceId(texto);
  }

  atualizarSugestoes() {
    const texto = this.campoId.value;
    if (!this.agenda || document.activeElement !== this.campoId || texto.trim() === '') {
      this.fecharSugestoes();
      return;
    }
    const achados = buscar(this.agenda, texto).slice(0, 5);
    const id = analisarId(texto).ok;
    if (achados.length === 0 || (achados.length === 1 && achados[0].deviceId === id)) {
      this.fecharSugestoes();
      return;
    }
    const mudou = achados.length !== this.sugestoes.length || achados.some((c, i) => c.deviceId !== this.sugestoes[i]?.deviceId)
      || this.listaSugestoes.hidden;
    this.sugestoes = achados;
    if (mudou) {
      this.ativa = -1;
      this.anuncioSugestoes.textContent = achados.length === 1
        ? t('inicio.agenda.sugestoes1') : t('inicio.agenda.sugestoesN', { n: achados.length });
    }
    this.desenharSugestoes();
  }

  desenharSugestoes() {
    substituir(this.listaSugestoes, this.sugestoes.map((c, i) => {
      const nome = nomeSeguro(c.nome) || agruparIdProsa(c.deviceId);
      const grupo = typeof c.grupo === 'string' ? nomeSeguro(c.grupo) : '';
      return h('li', {
        id: `parceiro-sugestao-${i}`, role: 'option', class: 'inicio-sugestao', 'aria-selected': String(i === this.ativa), 'data-id': String(c.deviceId),
        onpointerdown: (e) => e.preventDefault(),
        onclick: () => this.escolherSugestao(i),
      }, h('span', { class: 'inicio-agenda-textos' }, h('span', { class: 'inicio-agenda-nome' }, nome),
        h('span', { class: 'inicio-agenda-id' }, grupo ? `${agruparId(c.deviceId)} · ${grupo}` : agruparId(c.deviceId))),
      elementoStatus(!!c.online));
    }));
    this.listaSugestoes.hidden = false;
    this.campoId.setAttribute('aria-expanded', 'true');
    if (this.ativa >= 0) this.campoId.setAttribute('aria-activedescendant', `parceiro-sugestao-${this.ativa}`);
    else this.campoId.removeAttribute('aria-activedescendant');
  }

  fecharSugestoes() {
    this.sugestoes = [];
    this.ativa = -1;
    this.listaSugestoes.hidden = true;
    this.listaSugestoes.replaceChildren();
    this.campoId.removeAttribute('aria-activedescendant');
    if (this.agenda) this.campoId.setAttribute('aria-expanded', 'false');
  }

  escolherSugestao(i) {
    const c = this.sugestoes[i];
    if (!c) return;
    this.campoId.value = agruparId(c.deviceId);
    this.fecharSugestoes();
    this.idTocado = true;
    this.validar(false);
    this.campoId.focus();
  }

  teclaSugestoes(e) {
    if (!this.agenda) return;
    const aberta = !this.listaSugestoes.hidden;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (!aberta) this.atualizarSugestoes();
      const n = this.sugestoes.length;
      if (this.listaSugestoes.hidden || n === 0) return;
      e.preventDefault();
      if (e.key === 'ArrowDown') this.ativa = this.ativa < 0 ? 0 : (this.ativa + 1) % n;
      else this.ativa = this.ativa < 0 ? n - 1 : (this.ativa - 1 + n) % n;
      this.desenharSugestoes();
    } else if (e.key === 'Enter' && aberta && this.ativa >= 0) {
      e.preventDefault();
      this.escolherSugestao(this.ativa);
    } else if (e.key === 'Escape' && aberta) {
      e.preventDefault();
      e.stopPropagation();
      this.fecharSugestoes();
    }
  }

  definirOfertaAgenda(oferta) {
    const tinhaFoco = this.ofertaAgenda?.contains(document.activeElement);
    this.ofertaAgenda = oferta ?? null;
    this.desenharAvisos();
    if (tinhaFoco && !oferta) this.focarId();
  }

  focarId() {
    this.campoId.focus();
  }

  // Drawing
  desenharBadge() {
    const [cor, nomeIcone, chave] = BADGE[this.servidor.fase] ?? BADGE.conectando;
    this.badge.className = `tag tag-lg badge-servidor ${cor}`;
    this.badge.dataset.fase = this.servidor.fase;
    this.badge.title = t('servidor.rotulo', { estado: t(chave) });
    substituir(this.badge, icone(nomeIcone, { tamanho: 14, girando: nomeIcone === 'carregando' }), t(chave));
  }

  desenharAvisos() {
    const itens = [];
    const s = this.sessaoControlada;
    if (s) {
      itens.push(caixaAlerta('warn', 'olho', t('inicio.controlado.titulo', { nome: nomeDoParceiro(s.parceiro) }),
        textoControlado(s.tela), [
          this.acoes.abrirRegistroArquivos
            ? h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.acoes.abrirRegistroArquivos() },
              t('inicio.controlado.registro'))
            : null,
          h('button', { type: 'button', class: 'btn btn-destructive btn-sm', onclick: () => this.acoes.encerrarSessaoControlada?.(s.sessionId) },
            t('inicio.controlado.encerrar')),
        ]));
      // The partner's screen shows the same code: comparing them tells that nobody sits between.
      const codigo = etiquetaCodigo(s.codigoVerificacao, 'inicio-controlado-codigo');
      if (codigo) itens.at(-1).querySelector('.alerta-conteudo').append(codigo);
    }
    if (this.servidor.fase === 'offline') {
      let texto = textoErroServidor(this.servidor.erro);
      const proxima = this.servidor.proximaTentativa;
      if (typeof proxima === 'number' && proxima > Date.now()) {
        texto += ` ${t('servidor.proximaTentativa', { segundos: Math.round((proxima - Date.now()) / 1000) })}`;
      }
      const caixa = caixaAlerta('danger', 'wifiOff', t('servidor.erro.titulo'), texto, [
        h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.acoes.tentarNovamente?.() },
          t('servidor.tentarNovamente')),
      ]);
      caixa.classList.add('aviso-offline');
      itens.push(caixa);
    }
    if (this.ofertaAgenda) itens.push(this.ofertaAgenda);
    if (this.avisoAtualizacao) itens.push(this.avisoAtualizacao);
    substituir(this.avisos, itens);
    this.avisos.hidden = itens.length === 0;
  }

  desenharAgenda() {
    const lista = this.agenda;
    this.blocoAgenda.hidden = !lista;
    if (!lista) {
      this.blocoAgenda.replaceChildren();
      return;
    }
    const titulo = h('h3', { class: 'inicio-agenda-titulo', id: 'inicio-agenda-titulo' }, t('inicio.agenda.titulo'));
    const abrir = () => this.acoes.abrirAgenda?.();
    if (lista.length === 0) {
      substituir(this.blocoAgenda, h('div', { class: 'inicio-agenda-cabecalho' }, titulo),
        h('p', { class: 'inicio-agenda-vazia' }, t('inicio.agenda.vazia'),
          ' ', h('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: abrir }, t('inicio.agenda.abrir'))));
      return;
    }
    const online = this.servidor.fase === 'online';
    const grupos = agrupar(lista, { onlinePrimeiro: true });
    const comNomes = grupos.some((g) => g.chave);
    const contato = (c) => {
      const nome = nomeSeguro(c.nome) || agruparIdProsa(c.deviceId);
      const rotulo = c.online
        ? t('inicio.agenda.conectarRotulo', { nome, id: agruparIdProsa(c.deviceId), status: t('conta.agenda.online') })
        : t('inicio.agenda.conectarOfflineRotulo', { nome, id: agruparIdProsa(c.deviceId) });
      return h('li', {}, h('button', {
        type: 'button', class: 'inicio-agenda-contato', 'data-id': String(c.deviceId), 'aria-label': rotulo, title: rotulo,
        'aria-disabled': c.online && online ? null : 'true',
        onclick: () => {
          if (!c.online) return;
          if (this.servidor.fase !== 'online') {
            this.ajudaOffline.hidden = false;
            return;
          }
          this.acoes.conectar?.(c.deviceId);
        },
      }, imagemContato(c, 'topo'),
      h('span', { class: 'inicio-agenda-textos' }, h('span', { class: 'inicio-agenda-nome' }, nome),
        h('span', { class: 'inicio-agenda-id' }, agruparId(c.deviceId))),
      elementoStatus(!!c.online)));
    };
    substituir(this.blocoAgenda,
      h('div', { class: 'inicio-agenda-cabecalho' }, titulo,
        h('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'aria-label': t('inicio.agenda.verRotulo', { n: lista.length }), onclick: abrir },
          t('inicio.agenda.ver'), h('span', { class: 'conta-aba-contador' }, String(lista.length)))),
      grupos.map((g) => h('div', { class: 'inicio-agenda-grupo' },
        comNomes ? h('p', { class: 'inicio-agenda-grupo-nome' }, g.chave ? nomeSeguro(g.nome) : t('conta.agenda.grupo.semGrupo')) : null,
        h('ul', { class: 'inicio-agenda-lista' }, g.contatos.map(contato)))));
  }

  desenharId() {
    const rotulo = h('span', { class: 'linha-id-rotulo' }, t('inicio.id'));
    if (!this.identidade) {
      const registrando = this.servidor.fase === 'registrando'
        ? h('p', { class: 'linha-id-registrando', role: 'status' },
          icone('carregando', { girando: true }),
          h('span', {}, h('strong', {}, t('inicio.registrando.titulo')), ' ', t('inicio.registrando.texto')))
        : null;
      substituir(this.linhaId, rotulo, h('div', { class: 'linha-id-valor' }, h('span', { class: 'esqueleto id-esqueleto', 'aria-hidden': 'true' })), registrando);
      return;
    }
    const id = this.identidade.deviceId;
    const copiar = h('button', {
      type: 'button', class: 'btn btn-secondary btn-icone btn-copiar-id', 'aria-label': t('inicio.copiarId'), title: t('inicio.copiarId'),
      onclick: async () => {
        if (await copiarTexto(String(id))) Toast('success', t('inicio.idCopiado'));
        else Toast('error', t('inicio.copiaFalhou'));
      },
    }, icone('copiar', { tamanho: 18 }));
    substituir(this.linhaId, rotulo,
      h('div', { class: 'linha-id-valor' }, h('output', { class: 'id-proprio', translate: 'no' }, agruparId(id)), copiar));
  }

  desenharRecentes() {
    const lista = this.recentes.slice(0, 9);
    this.botaoLimpar.hidden = this.recentes.length === 0;
    if (lista.length === 0) {
      substituir(this.listaRecentes, h('p', { class: 'recentes-vazio' }, t('inicio.recentes.vazio')));
      return;
    }
    substituir(this.listaRecentes, lista.map((r) => {
      const nomeLimpo = nomeSeguro(r.nome);
      const nome = nomeLimpo || agruparId(r.deviceId);
      let quando = textoQuandoRecente(r.inicioMs);
      const tempo = r.caiu ? `${quando} · ${t('inicio.recentes.caiu')}` : quando;
      const rotulo = t(r.direcao === 'entrada' ? 'inicio.recentes.rotulo.entrada' : 'inicio.recentes.rotulo.saida', {
        nome: nomeLimpo ? `${nomeLimpo} (${agruparIdProsa(r.deviceId)})` : agruparIdProsa(r.deviceId),
        quando,
        duracao: textoDuracaoRecente(r.duracaoS),
        caiu: r.caiu ? t('inicio.recentes.caiu.sufixo') : '',
      });
      const conteudo = [
        icone(r.direcao === 'entrada' ? 'setaEntrada' : 'setaSaida', { tamanho: 14 }),
        h('span', { class: 'recente-nome' }, nome),
        h('span', { class: 'recente-quando' }, tempo),
      ];
      return r.direcao === 'entrada'
        ? h('div', { class: 'recente', title: rotulo, 'aria-label': rotulo, role: 'group' }, conteudo)
        : h('button', { type: 'button', class: 'recente recente-saida', title: rotulo, 'aria-label': rotulo,
          onclick: () => this.acoes.conectar?.(r.deviceId) }, conteudo);
    }));
  }

  // The partner-ID field
  aoDigitar() {
    if (this.buscandoNome) {
      this.validar(false);
      this.atualizarSugestoes();
      return;
    }
    const campo = this.campoId;
    const texto = campo.value;
    const caret = campo.selectionStart ?? texto.length;
    const digitosAntes = texto.slice(0, caret).replace(/\D/g, '').length;
    const novo = agruparId(texto);
    if (novo !== texto) {
      campo.value = novo;
      let pos = 0;
      let vistos = 0;
      while (pos < novo.length && vistos < Math.min(digitosAntes, 9)) {
        if (/\d/.test(novo[pos])) vistos++;
        pos++;
      }
      campo.setSelectionRange(pos, pos);
    }
    const digitos = novo.replace(/\D/g, '');
    if (digitos.length === 9) this.idTocado = true;
    this.validar(digitos.startsWith('0'));
    this.atualizarSugestoes();
  }

  aoSair() {
    this.fecharSugestoes();
    if (this.campoId.value.trim() !== '') {
      this.idTocado = true;
      this.validar(false);
    }
  }

  erroId() {
    if (this.buscandoNome) return null;
    const r = analisarId(this.campoId.value);
    if (r.erro === 'vazio') return null;
    if (r.erro === 'zero') return t('inicio.parceiroId.erroZero');
    if (r.erro === 'tamanho') return t('inicio.parceiroId.erroTamanho');
    if (this.identidade && r.ok === this.identidade.deviceId) return t('inicio.parceiroId.erroProprio');
    return null;
  }

  validar(forcar) {
    const erro = this.idTocado || forcar ? this.erroId() : null;
    erroCampo(this.campoId, this.ajudaId, erro, t(this.agenda ? 'inicio.parceiroId.ajudaAgenda' : 'inicio.parceiroId.ajuda'));
    const online = this.servidor.fase === 'online';
    if (online) this.botaoConectar.removeAttribute('aria-disabled');
    else this.botaoConectar.setAttribute('aria-disabled', 'true');
    this.ajudaOffline.hidden = online;
  }

  conectar() {
    if (this.servidor.fase !== 'online') {
      this.ajudaOffline.hidden = false;
      return;
    }
    this.idTocado = true;
    if (this.buscandoNome) {
      const achados = buscar(this.agenda, this.campoId.value);
      const escolha = this.sugestoes[this.ativa] ?? (achados.length === 1 ? achados[0] : null);
      if (escolha) {
        this.campoId.value = agruparId(escolha.deviceId);
        this.fecharSugestoes();
        this.validar(false);
        this.acoes.conectar?.(escolha.deviceId);
      } else if (achados.length === 0) {
        erroCampo(this.campoId, this.ajudaId, t('inicio.parceiroId.erroBusca'));
      } else {
        this.atualizarSugestoes();
      }
      this.campoId.focus();
      return;
    }
    const r = analisarId(this.campoId.value);
    if (r.erro === 'vazio') {
      erroCampo(this.campoId, this.ajudaId, t('inicio.parceiroId.erroTamanho'));
      this.campoId.focus();
      return;
    }
    const erro = this.erroId();
    if (erro) {
      this.validar(true);
      this.campoId.focus();
      return;
    }
    this.acoes.conectar?.(r.ok);
  }
}
